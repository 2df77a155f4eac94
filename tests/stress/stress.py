#!/usr/bin/env python3
"""Load and fault checks for the HoneypotVantrel binary (see scripts/stress).

Runs itself inside `unshare --net --pid --fork --mount-proc` with loopback up. Every
check is bounded in count and time, prints its figure and PASS or FAIL; the exit code
is the number of failed checks.
"""
import argparse
import asyncio
import base64
import http.server
import json
import os
import re
import resource
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

RESULTS = []


def verdict(name, ok, figure):
    RESULTS.append((name, ok, figure))
    print("%-58s %-6s %s" % (name, "PASS" if ok else "FAIL", figure), flush=True)


def log_lines(app_dir):
    d = os.path.join(app_dir, "Log HoneyPot")
    out = []
    if os.path.isdir(d):
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                out += [l for l in f.read().split(b"\r\n") if l]
    return out


def port_open(port, host="127.0.0.1", timeout=0.5):
    try:
        with socket.create_connection((host, port), timeout=timeout):
            return True
    except OSError:
        return False


def wait_until(pred, timeout):
    end = time.time() + timeout
    while time.time() < end:
        if pred():
            return True
        time.sleep(0.05)
    return False


def raise_nofile(n):
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(n, hard), hard))


class Program:
    def __init__(self, binary, settings=None, app_dir=None, nofile=65536):
        self.dir = app_dir or tempfile.mkdtemp(prefix="vantrel-stress ")
        self.exe = os.path.join(self.dir, "HoneypotVantrel")
        shutil.copy2(binary, self.exe)
        if settings is not None:
            with open(os.path.join(self.dir, "honeypot_config.json"), "wb") as f:
                f.write(settings if isinstance(settings, bytes) else json.dumps(settings).encode())
        self.nofile = nofile
        self.proc = None

    def start(self):
        # Blocks from an earlier run in this namespace would drop our sources.
        subprocess.run(["nft", "delete", "table", "inet", "honeypot_vantrel"], stderr=subprocess.DEVNULL)

        def limits():
            # Soft and hard: the program raises its soft limit to the hard one at start.
            low = min(self.nofile, resource.getrlimit(resource.RLIMIT_NOFILE)[1])
            resource.setrlimit(resource.RLIMIT_NOFILE, (low, low))
        self.proc = subprocess.Popen([self.exe, "-platform", "offscreen"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, preexec_fn=limits)
        ok = wait_until(lambda: port_open(21) and port_open(8090), 30)
        time.sleep(0.3)
        return ok

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                return "hung"
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


async def one_connection(port, send, results, latencies):
    t0 = time.perf_counter()
    try:
        r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port), 5)
    except (OSError, asyncio.TimeoutError):
        results["failed"] += 1
        return
    latencies.append(time.perf_counter() - t0)
    results["completed"] += 1
    try:
        if send:
            w.write(send)
            await w.drain()
        w.close()
        await asyncio.wait_for(w.wait_closed(), 5)
    except (OSError, asyncio.TimeoutError):
        pass


async def flood(total, concurrency, ports, send=b"probe\r\n"):
    results = {"completed": 0, "failed": 0}
    latencies = []
    sem = asyncio.Semaphore(concurrency)

    async def guarded(i):
        async with sem:
            await one_connection(ports[i % len(ports)], send, results, latencies)

    await asyncio.gather(*(guarded(i) for i in range(total)))
    latencies.sort()
    p99 = latencies[int(len(latencies) * 0.99) - 1] if latencies else float("nan")
    return results, p99


def feed_request(port, user, password, timeout=5.0):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the test client only times the answer
    t0 = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as raw:
        with ctx.wrap_socket(raw) as s:
            cred = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            s.sendall(("GET /api/data HTTP/1.1\r\nAuthorization: Basic %s\r\n\r\n" % cred).encode())
            chunks = []
            while True:
                c = s.recv(1 << 20)
                if not c:
                    break
                chunks.append(c)
    data = b"".join(chunks)
    return time.perf_counter() - t0, data.split(b"\r\n", 1)[0]


# --- checks ---------------------------------------------------------------------------

def check_flood(binary, total, concurrency):
    settings = {"webhook_url": "", "web_user": "soc", "web_pass": "pw"}
    prog = Program(binary, settings)
    try:
        prog.start()
        base = len(log_lines(prog.dir))
        ports = [21, 22, 25, 110, 143, 445, 3306, 6379]
        answers = []
        stop = threading.Event()

        def poll_dashboard():
            while not stop.is_set():
                try:
                    answers.append(feed_request(8090, "soc", "pw"))
                except OSError as e:
                    answers.append((99.0, str(e).encode()))
                time.sleep(0.5)

        poller = threading.Thread(target=poll_dashboard)
        poller.start()
        t0 = time.time()
        results, p99 = asyncio.run(flood(total, concurrency, ports))
        elapsed = time.time() - t0
        stop.set()
        poller.join()
        wait_until(lambda: len(log_lines(prog.dir)) - base >= results["completed"], 30)
        time.sleep(1.0)
        lines = len(log_lines(prog.dir)) - base
        verdict("flood %d conns @%d: event lines == completed" % (total, concurrency),
                lines == results["completed"] and results["failed"] == 0,
                "completed=%d failed=%d lines=%d rate=%.0f/s p99=%.1f ms" %
                (results["completed"], results["failed"], lines, results["completed"] / elapsed, p99 * 1000))
        worst = max(a[0] for a in answers) if answers else float("nan")
        ok = answers and all(re.match(rb"HTTP/1\.[01] 200 ", a[1]) for a in answers) and worst < 1.0
        verdict("dashboard feed during the flood", bool(ok), "requests=%d worst=%.3f s" % (len(answers), worst))

        # 200 stalled clients on the dashboard port, then a real request.
        stalled = []
        for _ in range(200):
            try:
                stalled.append(socket.create_connection(("127.0.0.1", 8090), timeout=2))
            except OSError:
                break
        try:
            took, status = feed_request(8090, "soc", "pw")
            verdict("dashboard feed with 200 stalled clients", re.match(rb"HTTP/1\.[01] 200 ", status) is not None and took < 1.0,
                    "stalled=%d answer in %.3f s" % (len(stalled), took))
        except OSError as e:
            verdict("dashboard feed with 200 stalled clients", False, str(e))
        for s in stalled:
            s.close()
        verdict("program alive after the flood", prog.alive(), "")
    finally:
        prog.stop()
        prog.cleanup()


def check_silent(binary, count):
    prog = Program(binary)
    try:
        prog.start()
        base = len(log_lines(prog.dir))
        socks = []
        t0 = time.time()
        for i in range(count):
            try:
                s = socket.socket()
                s.setblocking(False)
                s.connect_ex(("127.0.0.1", 5900))
                socks.append(s)
            except OSError:
                break
        held = time.time() - t0
        t_new = time.perf_counter()
        ok_new = port_open(21, timeout=1.0)
        t_new = time.perf_counter() - t_new
        wait_until(lambda: len(log_lines(prog.dir)) - base >= len(socks), 20)
        lines = log_lines(prog.dir)[base:]
        empty = sum(1 for l in lines if b'"target_port": 5900, "payload": "[Empty Connection]"' in l)
        verdict("%d silent connections recorded as empty" % count, empty == len(socks) == count,
                "held=%d in %.1f s recorded=%d" % (len(socks), held, empty))
        verdict("new connection answered while they are held", ok_new and t_new < 0.5, "%.3f s" % t_new)
        for s in socks:
            s.close()
    finally:
        prog.stop()
        prog.cleanup()


def check_fd_limit(binary):
    prog = Program(binary, nofile=256)
    try:
        prog.start()
        results, _ = asyncio.run(flood(3000, 512, [21, 22, 23]))
        time.sleep(2.5)
        again = all(port_open(p, timeout=1.0) for p in (21, 22, 23))
        verdict("fd limit 256 under a 512-wide flood: listeners accept again", again and prog.alive(),
                "completed=%d refused/timed out=%d" % (results["completed"], results["failed"]))
    finally:
        prog.stop()
        prog.cleanup()


def check_log_dir_faults(binary):
    prog = Program(binary)
    try:
        prog.start()
        logdir = os.path.join(prog.dir, "Log HoneyPot")
        port_open(21)
        wait_until(lambda: os.path.isdir(logdir), 5)
        shutil.rmtree(logdir, ignore_errors=True)
        port_open(21)
        ok = wait_until(lambda: len(log_lines(prog.dir)) >= 1, 5)
        verdict("log directory removed: re-created at the next append", ok, "")
        shutil.rmtree(logdir, ignore_errors=True)
        with open(logdir, "w") as f:
            f.write("plain file")
        for _ in range(20):
            port_open(22)
        time.sleep(1.0)
        verdict("plain file in its place: events lost, program runs", prog.alive() and port_open(21), "")
        os.remove(logdir)
        port_open(23)
        ok = wait_until(lambda: len(log_lines(prog.dir)) >= 1, 5)
        verdict("appends resume once the directory can be made", ok, "")
    finally:
        prog.stop()
        prog.cleanup()


def check_full_disk(binary):
    mnt = tempfile.mkdtemp(prefix="vantrel-tmpfs")
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", mnt], check=True)
    try:
        prog = Program(binary, app_dir=mnt)
        prog.start()
        filler = os.path.join(mnt, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * (1 << 20))
                    f.flush()
            except OSError:
                pass
        for _ in range(50):
            port_open(21)
        time.sleep(1.0)
        alive = prog.alive() and port_open(22)
        os.remove(filler)
        before = len(log_lines(mnt))
        port_open(23)
        resumed = wait_until(lambda: len(log_lines(mnt)) > before, 5)
        verdict("full disk: nothing crashes, appends resume with space", alive and resumed and prog.alive(),
                "alive while full=%s resumed=%s" % (alive, resumed))
        prog.stop()
    finally:
        subprocess.run(["umount", "-l", mnt])
        shutil.rmtree(mnt, ignore_errors=True)


class Hanging(http.server.BaseHTTPRequestHandler):
    hang = 30.0

    def log_message(self, *a):
        pass

    def do_GET(self):
        time.sleep(self.hang)

    def do_POST(self):
        time.sleep(self.hang)


def check_slow_services(binary):
    for mode in ("unreachable", "refusing", "hanging"):
        server = None
        if mode == "hanging":
            server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Hanging)
            threading.Thread(target=server.serve_forever, daemon=True).start()
            base = "http://127.0.0.1:%d" % server.server_address[1]
        elif mode == "refusing":
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            base = "http://127.0.0.1:%d" % s.getsockname()[1]
            s.close()
        else:
            base = "http://192.0.2.1:9"  # no route inside the namespace
        settings = {"webhook_url": base + "/hook", "web_user": "soc", "web_pass": "pw", "geo_api_base": base}
        prog = Program(binary, settings)
        try:
            prog.start()
            t0 = time.time()
            sources = ["127.0.0.%d" % i for i in range(2, 7)]
            for src in sources:
                s = socket.socket()
                s.bind((src, 0))
                s.settimeout(2)
                s.connect(("127.0.0.1", 2222))
                s.close()

            def outside_alerts():
                try:
                    import json as j
                    _, _ = None, None
                    ctx = ssl.create_default_context()
                    ctx.check_hostname = False
                    ctx.verify_mode = ssl.CERT_NONE
                    with socket.create_connection(("127.0.0.1", 8090), timeout=3) as raw:
                        with ctx.wrap_socket(raw) as t:
                            cred = base64.b64encode(b"soc:pw").decode()
                            t.sendall(("GET /api/data HTTP/1.0\r\nAuthorization: Basic %s\r\n\r\n" % cred).encode())
                            data = b""
                            while True:
                                c = t.recv(1 << 16)
                                if not c:
                                    break
                                data += c
                    feed = j.loads(data.split(b"\r\n\r\n", 1)[1])
                    return [a["src_ip"] for a in feed["alerts"] if a["src_ip"] in sources]
                except (OSError, ValueError):
                    return []

            # Each lookup may take its 3 s connect / wait limit: five alerts in at most ~5 x 3 s.
            ok = wait_until(lambda: len(outside_alerts()) == len(sources), 25)
            took = time.time() - t0
            order = outside_alerts()
            verdict("geolocation and webhook %s: alerts flow in order" % mode,
                    ok and order == sources and prog.alive(), "%d alerts in %.1f s" % (len(order), took))
        finally:
            prog.stop()
            prog.cleanup()
            if server:
                server.shutdown()


def check_bad_settings(binary):
    for name, data in (("half-written", b'{"webhook_url": "https://x.test/", "web_pa'),
                       ("not JSON", b"webhook_url=https://x.test/"),
                       ("byte order mark", b'\xef\xbb\xbf{"webhook_url": "", "web_user": "soc", "web_pass": "pw"}')):
        prog = Program(binary, data)
        try:
            prog.start()
            took, status = feed_request(8090, "soc", "pw")
            with open(os.path.join(prog.dir, "honeypot_config.json"), "rb") as f:
                kept = f.read() == data
            verdict("settings %s: defaults apply (401), file untouched" % name,
                    status.startswith(b"HTTP/1.0 401") and kept and prog.alive(), status.decode(errors="replace"))
        finally:
            prog.stop()
            prog.cleanup()


CHECKS = {
    "flood": lambda b, a: check_flood(b, a.connections, a.concurrency),
    "silent": lambda b, a: check_silent(b, a.silent),
    "fd_limit": lambda b, a: check_fd_limit(b),
    "log_dir": lambda b, a: check_log_dir_faults(b),
    "full_disk": lambda b, a: check_full_disk(b),
    "slow_services": lambda b, a: check_slow_services(b),
    "bad_settings": lambda b, a: check_bad_settings(b),
}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--inside", action="store_true")
    ap.add_argument("--only", default="", help="comma-separated checks: " + ",".join(CHECKS))
    ap.add_argument("--connections", type=int, default=50000)
    ap.add_argument("--concurrency", type=int, default=512)
    ap.add_argument("--silent", type=int, default=10000)
    a = ap.parse_args()
    if not a.inside:
        if os.geteuid() != 0:
            print("the stress suite needs root for its namespace")
            sys.exit(77)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", "--mount", sys.executable,
               os.path.abspath(__file__), "--inside", "--binary", os.path.abspath(a.binary), "--only", a.only,
               "--connections", str(a.connections), "--concurrency", str(a.concurrency), "--silent", str(a.silent)]
        sys.exit(subprocess.run(cmd).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    raise_nofile(65536)
    wanted = [c for c in a.only.split(",") if c] or list(CHECKS)
    for name in wanted:
        try:
            CHECKS[name](a.binary, a)
        except Exception as e:  # a broken check is a failed check, and the rest still run
            verdict(name, False, "error: %r" % e)
    failed = sum(1 for r in RESULTS if not r[1])
    print("\n%d checks, %d failed" % (len(RESULTS), failed))
    sys.exit(min(failed, 100))


if __name__ == "__main__":
    main()
