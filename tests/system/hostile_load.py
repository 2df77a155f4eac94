#!/usr/bin/env python3
"""The whole program under hostile load, with the usual service limit of 1,024 open files,
inside a namespace of its own (loopback, every 127/8 address a source of its own).

Scenarios (each prints its figures):
  dashboard_flood - 2,000 idle connections to the dashboard from two addresses, then 100
                    FTP probes from a third: every probe answered within 1 s and recorded
                    exactly once; the operator's GET /api/data from a fourth is answered.
  ssh_kex_flood   - interactive decoys; 1,000 SSH connections from 10 addresses that send
                    their version and KEXINIT slowly or stall: a fresh ssh-keyscan still
                    gets the host key within 2 s.
  ssh_memory      - interactive decoys; 1,000 SSH connections each sending the version line
                    then half of a 250 KB packet: the program's RSS stays under 300 MiB.
Exit code 77 means "skipped"."""
import base64
import os
import resource
import selectors
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from whole_program import Program, fail, port_open, wait_for, log_lines  # noqa: E402

import json  # noqa: E402

SKIP = 77
FILE_LIMIT = 1024
SSH_BANNER = b"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n"


def limited():
    """In the program's child before exec: the service's usual limit, soft and hard."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (FILE_LIMIT, FILE_LIMIT))


class LimitedProgram(Program):
    def start(self, **kw):
        self.err = open(os.path.join(self.dir, "stderr.txt"), "wb")
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=subprocess.DEVNULL, stderr=self.err,
                                     preexec_fn=limited)
        return self

    def stderr_text(self):
        with open(os.path.join(self.dir, "stderr.txt"), "rb") as f:
            return f.read().decode("utf-8", "replace")

    def open_files(self):
        try:
            return len(os.listdir("/proc/%d/fd" % self.proc.pid))
        except OSError:
            return -1

    def rss_bytes(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
        return 0

    def file_limit(self):
        with open("/proc/%d/limits" % self.proc.pid) as f:
            for line in f:
                if line.startswith("Max open files"):
                    return int(line.split()[3])
        return -1


def connect_from(source, port, timeout=5):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    s.connect(("127.0.0.1", port))
    return s


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(p / 100.0 * (len(values) - 1))))]


# --- dashboard flood ---------------------------------------------------------------------

def scenario_dashboard_flood(binary):
    prog = LimitedProgram(binary, {"web_user": "admin", "web_pass": "flood-pw"}).start()
    held = []
    try:
        wait_for(lambda: port_open(8090) and port_open(21), 30, "the dashboard and the FTP decoy")
        if prog.file_limit() != FILE_LIMIT:
            fail("the program runs with a file limit of %d, not %d" % (prog.file_limit(), FILE_LIMIT))
        started = time.time()
        for i in range(2000):
            try:
                held.append(connect_from("127.0.0.2" if i % 2 == 0 else "127.0.0.3", 8090))
            except OSError as e:
                fail("idle connection %d to the dashboard: %s" % (i, e))
        flood_s = time.time() - started
        time.sleep(0.5)
        files_during = prog.open_files()

        latencies, problems = [], []
        lock = threading.Lock()

        def probe(i):
            t0 = time.time()
            try:
                s = connect_from("127.0.0.4", 21, timeout=3)
                got = b""
                while not got.endswith(b"\r\n"):
                    chunk = s.recv(256)
                    if not chunk:
                        break
                    got += chunk
                waited = time.time() - t0
                s.sendall(b"probe %d\r\n" % i)
                s.close()
            except OSError as e:
                with lock:
                    problems.append("probe %d: %s" % (i, e))
                return
            with lock:
                latencies.append(waited)
                if got != b"220 FTP server ready.\r\n":
                    problems.append("probe %d got %r" % (i, got))

        threads = [threading.Thread(target=lambda k=k: [probe(k * 10 + j) for j in range(10)]) for k in range(10)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if problems:
            fail("; ".join(problems[:10]))

        # The operator, from a fourth address, while the flood is still held.
        ctx = ssl.create_default_context(cafile=os.path.join(prog.dir, "cert.pem"))
        t0 = time.time()
        raw = connect_from("127.0.0.5", 8090, timeout=5)
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as tls:
            auth = base64.b64encode(b"admin:flood-pw").decode()
            tls.sendall(("GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n" % auth)
                        .encode())
            answer = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                answer += chunk
        operator_s = time.time() - t0
        if not answer.startswith(b"HTTP/1.1 200 OK"):
            fail("the operator's GET /api/data: %r" % answer[:200])

        def probe_events():
            return [json.loads(l) for l in log_lines(prog.dir) if b'"127.0.0.4"' in l]
        wait_for(lambda: len(probe_events()) >= 100, 10, "the probes' event lines")
        time.sleep(0.5)
        events = probe_events()
        payloads = sorted(e["payload"] for e in events)
        if payloads != sorted("probe %d" % i for i in range(100)):
            fail("the probes' lines: %d lines, %r" % (len(events), payloads[:10]))
        still_open = sum(1 for s in held if not closed_by_peer(s))
        if max(latencies) > 1.0:
            fail("a probe waited %.3f s for its banner" % max(latencies))
        code = prog.stop()
        if code != 0:
            fail("exit code %r after SIGTERM" % code)
    finally:
        for s in held:
            s.close()
        prog.stop()
        prog.cleanup()
    print("dashboard_flood: 2000 idle dashboard connections from 2 addresses in %.2f s (%d still open at the end, "
          "program holds %d files of %d); 100 FTP probes from a third: banner p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
          "100 lines, one each; the operator's GET /api/data from a fourth: 200 in %.3f s"
          % (flood_s, still_open, files_during, FILE_LIMIT, percentile(latencies, 50) * 1000,
             percentile(latencies, 99) * 1000, max(latencies) * 1000, operator_s))


def closed_by_peer(s):
    s.setblocking(False)
    try:
        return s.recv(1, socket.MSG_PEEK) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


# --- SSH key exchange flood --------------------------------------------------------------

def name_list(names):
    data = ",".join(names).encode()
    return struct.pack(">I", len(data)) + data


def ssh_packet(payload):
    padding = 8 - (len(payload) + 5) % 8
    if padding < 4:
        padding += 8
    return struct.pack(">IB", len(payload) + padding + 1, padding) + payload + b"\0" * padding


def kexinit():
    """A client's KEXINIT asking for the costliest exchange the server offers."""
    payload = bytes([20]) + os.urandom(16)
    for names in (["diffie-hellman-group-exchange-sha256"], ["ssh-ed25519", "rsa-sha2-512"],
                  ["aes128-ctr"], ["aes128-ctr"], ["hmac-sha2-256"], ["hmac-sha2-256"], ["none"], ["none"], [], []):
        payload += name_list(names)
    return ssh_packet(payload + b"\0" + b"\0\0\0\0")


class Flood:
    """Many non-blocking client connections driven from one loop: each has a list of
    (seconds after its start, bytes) to send; what comes back is counted."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.conns = []

    def open(self, source, port, plan):
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        try:
            s.connect(("127.0.0.1", port))
        except BlockingIOError:
            pass
        c = {"sock": s, "plan": list(plan), "start": time.time(), "received": 0, "closed": False, "out": b""}
        self.conns.append(c)
        self.sel.register(s, selectors.EVENT_READ, c)

    def run(self, seconds, tick=None, until=None):
        end = time.time() + seconds
        while time.time() < end and not (until and until()):
            now = time.time()
            for c in self.conns:
                if c["closed"]:
                    continue
                while c["plan"] and c["start"] + c["plan"][0][0] <= now:
                    c["out"] += c["plan"].pop(0)[1]
                if c["out"]:
                    try:
                        n = c["sock"].send(c["out"])
                        c["out"] = c["out"][n:]
                    except BlockingIOError:
                        pass
                    except OSError:
                        c["out"] = b""
            for key, _ in self.sel.select(timeout=0.05):
                c = key.data
                try:
                    data = c["sock"].recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b""
                if data:
                    c["received"] += len(data)
                else:
                    c["closed"] = True
                    self.sel.unregister(c["sock"])
            if tick:
                tick()

    def close(self):
        for c in self.conns:
            c["sock"].close()


def keyscan_seconds():
    t0 = time.time()
    out = subprocess.run(["ssh-keyscan", "-T", "5", "-t", "ed25519", "-p", "22", "127.0.0.1"],
                         capture_output=True, timeout=20)
    return time.time() - t0, out.stdout.decode()


def scenario_ssh_kex_flood(binary):
    prog = LimitedProgram(binary, {"decoy_mode": "interactive"}).start()
    flood = Flood()
    try:
        wait_for(lambda: port_open(22), 30, "the SSH decoy")
        # Keys made and everything warm before the clock runs.
        _, out = keyscan_seconds()
        if "ssh-ed25519" not in out:
            fail("ssh-keyscan before the flood: %r" % out)
        version = b"SSH-2.0-libssh_0.9.6\r\n"
        for i in range(1000):
            source = "127.0.1.%d" % (i % 10 + 1)
            kind = i % 4
            if kind == 0:    # stalls after connecting
                plan = []
            elif kind == 1:  # its version a byte a second
                plan = [(k * 1.0, version[k:k + 1]) for k in range(len(version))]
            elif kind == 2:  # version, then KEXINIT slowly, then stalls
                k = kexinit()
                plan = [(0, version)] + [(1 + j * 0.5, k[j * 64:(j + 1) * 64]) for j in range((len(k) + 63) // 64)]
            else:            # version and KEXINIT at once, then stalls mid-exchange
                plan = [(0, version + kexinit())]
            flood.open(source, 22, plan)
        flood.run(3.0)
        files_during = prog.open_files()
        results = []
        t = threading.Thread(target=lambda: results.append(keyscan_seconds()))
        t.start()
        # The flood goes on being driven while the scan runs.
        flood.run(20, until=lambda: not t.is_alive())
        t.join(5)
        if not results:
            fail("ssh-keyscan did not end")
        seconds, out = results[0]
        if "ssh-ed25519" not in out:
            fail("ssh-keyscan during the flood got no key (%.2f s): %r" % (seconds, out))
        if seconds > 2.0:
            fail("ssh-keyscan during the flood took %.2f s" % seconds)
        served = sum(1 for c in flood.conns if c["received"] > len(SSH_BANNER))
        cut = sum(1 for c in flood.conns if c["closed"])
        code = prog.stop()
        if code != 0:
            fail("exit code %r after SIGTERM" % code)
        lines = len(log_lines(prog.dir))
    finally:
        flood.close()
        prog.stop()
        prog.cleanup()
    print("ssh_kex_flood: 1000 slow or stalled SSH key exchanges from 10 addresses (program holding %d files of %d); "
          "a fresh ssh-keyscan got the host key in %.3f s; %d flood connections got a KEXINIT back, %d were closed "
          "by the decoy; %d event lines in all" % (files_during, FILE_LIMIT, seconds, served, cut, lines))


# --- SSH memory ----------------------------------------------------------------------------

def scenario_ssh_memory(binary):
    prog = LimitedProgram(binary, {"decoy_mode": "interactive"}).start()
    flood = Flood()
    peak = [0]
    try:
        wait_for(lambda: port_open(22), 30, "the SSH decoy")
        _, out = keyscan_seconds()
        if "ssh-ed25519" not in out:
            fail("ssh-keyscan before the flood: %r" % out)
        time.sleep(0.5)
        baseline = prog.rss_bytes()
        half = struct.pack(">I", 250_000 - 4) + os.urandom(125_000 - 4)
        for i in range(1000):
            flood.open("127.0.2.%d" % (i % 50 + 1), 22, [(0, b"SSH-2.0-libssh_0.9.6\r\n" + half)])

        def sample():
            peak[0] = max(peak[0], prog.rss_bytes())
        flood.run(6.0, tick=sample)
        files_during = prog.open_files()
        held = sum(1 for c in flood.conns if not c["closed"])
        if peak[0] >= 300 * 1024 * 1024:
            fail("RSS reached %.1f MiB" % (peak[0] / 1048576))
        code = prog.stop()
        if code != 0:
            fail("exit code %r after SIGTERM" % code)
    finally:
        flood.close()
        prog.stop()
        prog.cleanup()
    print("ssh_memory: 1000 SSH connections from 50 addresses, each its version then half of a 250 KB packet: "
          "RSS %.1f MiB before, peak %.1f MiB (bound 300 MiB); %d connections still open after 6 s, "
          "program holding %d files" % (baseline / 1048576, peak[0] / 1048576, held, files_during))


SCENARIOS = {"dashboard_flood": scenario_dashboard_flood, "ssh_kex_flood": scenario_ssh_kex_flood,
             "ssh_memory": scenario_ssh_memory}


def main():
    name = sys.argv[1]
    binary = sys.argv[sys.argv.index("--binary") + 1]
    if "--inside" not in sys.argv:
        if os.geteuid() != 0:
            print("skipped: the hostile load drills need root for their namespace")
            sys.exit(SKIP)
        for tool in ("unshare", "ssh-keyscan"):
            if not shutil.which(tool):
                print("skipped: %s missing (scripts/bootstrap installs it)" % tool)
                sys.exit(SKIP)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
               name, "--binary", os.path.abspath(binary), "--inside"]
        sys.exit(subprocess.run(cmd).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # The load itself needs more descriptors than the program is given.
    resource.setrlimit(resource.RLIMIT_NOFILE, (16384, 16384))
    SCENARIOS[name](binary)


if __name__ == "__main__":
    main()
