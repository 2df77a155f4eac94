#!/usr/bin/env python3
"""Soak benchmark: a month on an exposed address, squeezed into minutes.

The real program runs headless in its own network, pid and mount namespace and is fed
first a day's log replayed at start, then live decoy connections at the rate the machine
allows. Meanwhile its RSS is sampled every second and the dashboard feed (as a tablet asks
for it: gzip, with the last ETag) every 1.5 s. At the end it prints the figures against
their targets, the curve as a small table, and writes the samples (CSV) and a plot (PNG,
gnuplot).

    soak.py --binary build/dev/src/app/HoneypotVantrel/HoneypotVantrel \\
            [--replay 500000] [--live 500000] [--console-bench build/dev/bench/console/console_bench] \\
            [--console-adds 1000000] [--out docs/soak]

Targets: the replay in under 50 s; RSS after all alerts within 1.3x of RSS after 50,000;
the gzip feed under 1 MiB at the default window and under 1 KiB when unchanged (304);
add_alert at the millionth within 1.2x of the 100th (console_bench, run after the program,
so that it has the machine to itself). Needs root (namespaces); exits 77 elsewhere.
"""
import argparse
import base64
import datetime
import http.server
import json
import multiprocessing
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import zlib

SKIP = 77
DEFAULT_PORTS = [21, 22, 23, 25, 80, 110, 143, 443, 445, 1433, 1521, 2222, 3306, 3389, 5432, 5900,
                 6379, 8080, 8443, 9200, 11211, 27017, 33890]
PASSWORD = "soak-pass"
GEO_PORT = 18080
# Outside sources of the replayed day (looked up once each, then cached, and blocked once
# each through the real nft of the namespace); the rest of the day and every live
# connection come from internal 10.x addresses, which cost neither.
OUTSIDE_POOL = ["100.64.%d.%d" % (i // 250, i % 250 + 1) for i in range(500)]
PAYLOADS = [
    "SSH-2.0-libssh_0.9.6",
    "GET / HTTP/1.1\r\nHost: 203.0.113.10\r\nUser-Agent: Mozilla/5.0 zgrab/0.x\r\nAccept: */*\r\n\r\n",
    "[Empty Connection]",
    "GET /wp-login.php HTTP/1.1\r\nHost: example\r\n\r\n",
    "\u0003\u0000\u0000/*\u00e0\u0000\u0000\u0000\u0000\u0000Cookie: mstshash=Administrator\r\n",
    "USER anonymous\r\nPASS guest@\r\n",
    "*1\r\n$4\r\nINFO\r\n",
]
LIVE_PAYLOADS = [p.encode("latin-1") for p in PAYLOADS if p != "[Empty Connection]"]


def eastern_today(now=None):
    # The program's fixed month rule: UTC-4 from March to November, UTC-5 otherwise.
    now = now or datetime.datetime.now(datetime.timezone.utc)
    offset = 4 if 3 <= now.month <= 11 else 5
    return now - datetime.timedelta(hours=offset)


def display_time(est):
    return est.strftime("%d-%m-%Y @ %I:%M:%S %p EST")


def write_day(app_dir, lines, seed=1):
    rng = random.Random(seed)
    est = eastern_today()
    log_dir = os.path.join(app_dir, "Log HoneyPot")
    os.makedirs(log_dir, exist_ok=True)
    path = os.path.join(log_dir, est.strftime("honeypot_events_%Y-%m-%d.log"))
    start = est.replace(hour=0, minute=0, second=0)
    with open(path, "w", newline="") as f:
        chunk = []
        for i in range(lines):
            if rng.random() < 0.3:
                src = rng.choice(OUTSIDE_POOL)
            else:
                src = "10.%d.%d.%d" % (rng.randrange(1, 250), rng.randrange(256), rng.randrange(1, 255))
            ts = display_time(start + datetime.timedelta(seconds=i * 86000 // max(lines, 1)))
            event = {"timestamp": ts, "src_ip": src, "target_port": rng.choice(DEFAULT_PORTS),
                     "payload": rng.choice(PAYLOADS)}
            chunk.append(json.dumps(event, ensure_ascii=True) + "\r\n")
            if len(chunk) == 10000:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk))
    return path


class GeoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *a):
        pass

    def do_GET(self):
        body = json.dumps({"country": "Testland", "city": "Soak City", "isp": "Loopback Transit"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def rss_kib(pid):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Feed:
    """The dashboard feed asked for as the page asks for it: gzip, revalidated with the tag."""

    def __init__(self):
        self.ctx = ssl.create_default_context()
        self.ctx.check_hostname = False
        self.ctx.verify_mode = ssl.CERT_NONE  # the program's own self-signed certificate
        self.auth = base64.b64encode(("admin:" + PASSWORD).encode()).decode()

    def get(self, etag=None):
        """(status, bytes on the wire, seconds, total_threats or None, etag)"""
        t0 = time.monotonic()
        raw = socket.create_connection(("127.0.0.1", 8090), timeout=30)
        with self.ctx.wrap_socket(raw) as s:
            req = ("GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n"
                   "Accept-Encoding: gzip, deflate, br\r\n" % self.auth)
            if etag:
                req += "If-None-Match: %s\r\n" % etag
            s.sendall((req + "\r\n").encode())
            data = bytearray()
            while True:
                chunk = s.recv(1 << 16)
                if not chunk:
                    break
                data += chunk
        seconds = time.monotonic() - t0
        head, _, body = bytes(data).partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        m = re.search(rb"\r\nETag: (\S+)", head)
        tag = m.group(1).decode() if m else None
        total = None
        if status == 200:
            if b"Content-Encoding: gzip" in head:
                # Only the beginning is needed for the counters.
                body = zlib.decompressobj(16 + 15).decompress(body, 256)
            m = re.match(rb'\{"total_threats": (\d+)', body)
            total = int(m.group(1)) if m else None
        return status, len(data), seconds, total, tag


def live_worker(args):
    """Connections one after another from internal sources: send a payload, half-close,
    read the decoy's answer to its end, close."""
    count, seed = args
    rng = random.Random(seed)
    done = failed = 0
    for i in range(count):
        port = DEFAULT_PORTS[i % len(DEFAULT_PORTS)]
        src = "10.%d.%d.%d" % (rng.randrange(1, 250), rng.randrange(256), rng.randrange(1, 255))
        s = socket.socket()
        try:
            s.settimeout(10)
            s.bind((src, 0))
            s.connect(("127.0.0.1", port))
            s.sendall(rng.choice(LIVE_PAYLOADS))
            s.shutdown(socket.SHUT_WR)
            while s.recv(4096):
                pass
            done += 1
        except OSError:
            failed += 1
        finally:
            s.close()
    return done, failed


def gnuplot(csv_path, png_path, title):
    script = """
set terminal pngcairo size 1000,560 font "DejaVu Sans,10"
set output '%s'
set datafile separator ','
set title '%s'
set xlabel 'alerts processed (thousands)'
set ylabel 'RSS (MiB)'
set y2label 'feed, gzip (KiB)'
set ytics nomirror
set y2tics
set yrange [0:*]
set y2range [0:*]
set key left top
set grid
plot '%s' using ($2/1000):($3/1024) skip 1 with lines lw 2 title 'RSS', \\
     '' using ($2/1000):($4 > 0 ? $4/1024 : 1/0) skip 1 axes x1y2 with points pt 7 ps 0.4 title 'feed poll, gzip'
""" % (png_path, title, csv_path)
    subprocess.run(["gnuplot"], input=script.encode(), check=True)


def inside(a):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    # Every 10.x address is local: live connections come from as many sources as we like.
    subprocess.run(["ip", "route", "add", "local", "10.0.0.0/8", "dev", "lo"], check=True)

    geo = http.server.ThreadingHTTPServer(("127.0.0.1", GEO_PORT), GeoHandler)
    threading.Thread(target=geo.serve_forever, daemon=True).start()

    app_dir = tempfile.mkdtemp(prefix="vantrel-soak-")
    exe = os.path.join(app_dir, "HoneypotVantrel")
    shutil.copy2(a.binary, exe)
    res = os.path.join(os.path.dirname(a.binary), "resources")
    if os.path.isdir(res):
        shutil.copytree(res, os.path.join(app_dir, "resources"))
    with open(os.path.join(app_dir, "honeypot_config.json"), "w") as f:
        json.dump({"webhook_url": "", "web_user": "admin", "web_pass": PASSWORD,
                   "geo_api_base": "http://127.0.0.1:%d" % GEO_PORT}, f)
    t = time.monotonic()
    write_day(app_dir, a.replay)
    print("soak: wrote a day of %d lines in %.1f s" % (a.replay, time.monotonic() - t), flush=True)

    out = open(os.path.join(app_dir, "program.log"), "wb")
    t0 = time.monotonic()
    proc = subprocess.Popen([exe, "-platform", "offscreen"], stdout=out, stderr=subprocess.STDOUT)
    feed = Feed()
    samples = []  # (t, total, rss_kib, gzip_bytes or 0, latency_s or 0, status)
    state = {"total": 0, "etag": None, "stop": False}
    lock = threading.Lock()

    def sample_rss():
        while not state["stop"]:
            r = rss_kib(proc.pid)
            if r:
                with lock:
                    samples.append((time.monotonic() - t0, state["total"], r, 0, 0, 0))
            time.sleep(1.0)

    def sample_feed():
        while not state["stop"]:
            try:
                status, size, secs, total, tag = feed.get(state["etag"])
                with lock:
                    if total is not None:
                        state["total"] = total
                    if tag:
                        state["etag"] = tag
                    samples.append((time.monotonic() - t0, state["total"], rss_kib(proc.pid) or 0,
                                    size if status == 200 else 0, secs, status))
            except OSError:
                pass
            time.sleep(1.5)

    threads = [threading.Thread(target=sample_rss, daemon=True), threading.Thread(target=sample_feed, daemon=True)]
    for th in threads:
        th.start()

    def wait_total(target, timeout, what):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if proc.poll() is not None:
                print("soak: the program ended (code %s) while waiting for %s" % (proc.returncode, what))
                return None
            with lock:
                if state["total"] >= target:
                    return time.monotonic() - t0
            time.sleep(0.1)
        print("soak: timed out waiting for %s (total %d of %d)" % (what, state["total"], target))
        return None

    replay_s = wait_total(a.replay, a.replay / 1000 + 300, "the replay")
    result = {"replay_s": replay_s}
    quiet = {}

    def quiet_point(name):
        time.sleep(2.0)
        status, size, secs, total, tag = feed.get()
        s304, size304, secs304, _, _ = feed.get(tag)
        quiet[name] = {"rss_kib": rss_kib(proc.pid), "gzip_bytes": size, "gzip_latency_s": secs,
                       "status_unchanged": s304, "unchanged_bytes": size304, "total": total}

    if replay_s is not None:
        quiet_point("after replay")
        t_live = time.monotonic()
        per = a.live // a.workers
        with multiprocessing.Pool(a.workers) as pool:
            results = pool.map(live_worker, [(per, 100 + k) for k in range(a.workers)])
        done = sum(r[0] for r in results)
        failed = sum(r[1] for r in results)
        live_s = time.monotonic() - t_live
        result.update(live_done=done, live_failed=failed, live_s=live_s)
        print("soak: %d live connections in %.1f s (%.0f/s), %d failed" % (done, live_s, done / live_s, failed),
              flush=True)
        end_s = wait_total(a.replay + done, 600, "the live alerts")
        result["all_counted"] = end_s is not None
        quiet_point("at the end")

    state["stop"] = True
    for th in threads:
        th.join(timeout=40)
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()

    samples.sort()
    os.makedirs(os.path.dirname(os.path.abspath(a.out)), exist_ok=True)
    csv_path = a.out + ".csv"
    with open(csv_path, "w") as f:
        f.write("seconds,alerts,rss_kib,feed_gzip_bytes,feed_latency_s,feed_status\n")
        for s in samples:
            f.write("%.1f,%d,%d,%d,%.3f,%d\n" % s)

    # RSS after 50,000 alerts: the first RSS sample once the count has reached it.
    rss_50k = next((s[2] for s in samples if s[1] >= 50000 and s[2]), None)
    rss_end = quiet.get("at the end", {}).get("rss_kib")
    rss_peak = max((s[2] for s in samples), default=0)
    polls = [s for s in samples if s[5] == 200 and s[3]]
    biggest_poll = max((s[3] for s in polls), default=0)
    p_lat = sorted(s[4] for s in polls)
    lat_p50 = p_lat[len(p_lat) // 2] if p_lat else 0
    lat_max = p_lat[-1] if p_lat else 0

    print()
    print("soak: the curve (alerts processed, RSS, feed poll)")
    print("  %8s %10s %9s %12s %10s" % ("seconds", "alerts", "RSS MiB", "feed gz KiB", "latency ms"))
    step = max(1, len(samples) // 24)
    for s in samples[::step] + samples[-1:]:
        print("  %8.1f %10d %9.1f %12s %10s" % (s[0], s[1], s[2] / 1024.0, "%.1f" % (s[3] / 1024.0) if s[3] else "-",
                                              "%.0f" % (s[4] * 1000) if s[4] else "-"))
    print()
    print("soak: figures")

    def line(what, value, target, ok):
        print("  %-58s %-22s %-16s %s" % (what, value, target, "PASS" if ok else "FAIL"))

    ok_all = True
    if replay_s is not None:
        good = replay_s < 50.0 * a.replay / 500000
        ok_all &= good
        line("replay of %d lines (whole program, to the last count)" % a.replay, "%.1f s" % replay_s,
             "< %.0f s" % (50.0 * a.replay / 500000), good)
    else:
        ok_all = False
        line("replay", "did not finish", "", False)
    if rss_50k and rss_end:
        ratio = rss_end / rss_50k
        good = ratio <= 1.3
        ok_all &= good
        line("RSS after %d alerts / after 50,000" % (quiet["at the end"]["total"] or 0),
             "%.0f / %.0f MiB = %.2f" % (rss_end / 1024, rss_50k / 1024, ratio), "<= 1.30", good)
        print("  %-58s %.0f MiB" % ("(peak RSS during the run)", rss_peak / 1024))
    for name, q in quiet.items():
        good = q["gzip_bytes"] < 1 << 20
        ok_all &= good
        line("feed poll, gzip, %s" % name, "%.0f KiB in %.0f ms" % (q["gzip_bytes"] / 1024, q["gzip_latency_s"] * 1000),
             "< 1024 KiB", good)
        good = q["status_unchanged"] == 304 and q["unchanged_bytes"] < 1024
        ok_all &= good
        line("feed poll, unchanged, %s" % name, "%d, %d bytes" % (q["status_unchanged"], q["unchanged_bytes"]),
             "304, < 1024 B", good)
    good = biggest_poll < 1 << 20
    ok_all &= good
    line("largest gzip feed poll during the run", "%.0f KiB" % (biggest_poll / 1024), "< 1024 KiB", good)
    print("  %-58s p50 %.0f ms, max %.0f ms" % ("feed poll latency during the run", lat_p50 * 1000, lat_max * 1000))
    if "live_done" in result:
        good = result["all_counted"] and result["live_failed"] == 0
        ok_all &= good
        line("live connections, every one counted", "%d done, %d failed" % (result["live_done"], result["live_failed"]),
             "all counted", good)
    result.update(rss_50k_kib=rss_50k, rss_end_kib=rss_end, rss_peak_kib=rss_peak, quiet=quiet,
                  largest_poll=biggest_poll)
    with open(a.out + ".json", "w") as f:
        json.dump(result, f, indent=2)
    if shutil.which("gnuplot"):
        gnuplot(csv_path, a.out + ".png",
                "Soak: %d replayed + %d live alerts" % (a.replay, result.get("live_done", 0)))
        print("soak: plot %s.png, samples %s" % (a.out, csv_path))
    shutil.rmtree(app_dir, ignore_errors=True)
    return 0 if ok_all else 1


def console_figure(bench, adds):
    print("soak: console_bench %d (add_alert at the last adds against the first)" % adds, flush=True)
    env = dict(os.environ, QT_QPA_PLATFORM="offscreen")
    r = subprocess.run([bench, str(adds)], env=env, capture_output=True, text=True)
    print(r.stdout, end="")
    m = re.search(r"^add_alert\s.*ratio ([\d.]+) \(median ([\d.]+)\)", r.stdout, re.M)
    if not m:
        print("  console_bench gave no figure", r.stderr[-2000:])
        return False
    median = float(m.group(2))
    print("  %-58s %-22s %-16s %s" % ("add_alert, the last 100 adds / the first 100 (median)", "%.2f" % median,
                                      "<= 1.20", "PASS" if median <= 1.2 else "FAIL"))
    return median <= 1.2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--replay", type=int, default=500000)
    ap.add_argument("--live", type=int, default=500000)
    ap.add_argument("--workers", type=int, default=4)
    ap.add_argument("--out", default=os.path.join(tempfile.gettempdir(), "vantrel-soak"))
    ap.add_argument("--console-bench")
    ap.add_argument("--console-adds", type=int, default=1000000)
    ap.add_argument("--inside", action="store_true")
    a = ap.parse_args()
    if a.inside:
        sys.exit(inside(a))
    if os.geteuid() != 0 or not shutil.which("unshare"):
        print("skipped: the soak needs root and unshare for its namespaces")
        sys.exit(SKIP)
    cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
           "--inside", "--binary", os.path.abspath(a.binary), "--replay", str(a.replay), "--live", str(a.live),
           "--workers", str(a.workers), "--out", os.path.abspath(a.out)]
    code = subprocess.run(cmd).returncode
    if a.console_bench:
        if not console_figure(a.console_bench, a.console_adds):
            code = code or 1
    sys.exit(code)


if __name__ == "__main__":
    main()
