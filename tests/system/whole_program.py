#!/usr/bin/env python3
"""Whole-program scenarios for the HoneypotVantrel binary.

Each scenario re-runs this script inside `unshare --net --pid --fork --mount-proc`,
brings loopback up, copies the binary into a fresh directory (its application
directory) and drives it from outside as a peer, an operator's browser, a geolocation
service and a webhook receiver would. Exit code 77 means "skipped".
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
DEFAULT_PORTS = [21, 22, 23, 25, 80, 110, 143, 443, 445, 1433, 1521, 2222, 3306, 3389, 5432, 5900,
                 6379, 8080, 8443, 9200, 11211, 27017, 33890]
SSH_BANNER = b"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n"
BANNERS = {22: SSH_BANNER, 2222: SSH_BANNER, 21: b"220 FTP server ready.\r\n",
           23: b"\r\nWindows Telnet Service\r\nlogin: "}
HTTP_REPLY = (b"HTTP/1.1 200 OK\r\nServer: Apache/2.4.41 (Ubuntu)\r\nContent-Type: text/html; charset=UTF-8\r\n"
              b"Content-Length: 0\r\nConnection: close\r\n\r\n")


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_for(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.05)
    fail("timed out waiting for " + what)


def port_open(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=0.5):
            return True
    except OSError:
        return False


def recv_exact(sock, n, timeout=3.0):
    sock.settimeout(timeout)
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            break
        data += chunk
    return data


def log_lines(app_dir):
    d = os.path.join(app_dir, "Log HoneyPot")
    lines = []
    if os.path.isdir(d):
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                lines += [l for l in f.read().split(b"\r\n") if l]
    return lines


class Program:
    """The binary copied into its own application directory and started headless."""

    def __init__(self, binary, settings=None, extra_args=(), env=None):
        self.dir = tempfile.mkdtemp(prefix="vantrel-app ")
        self.exe = os.path.join(self.dir, "HoneypotVantrel")
        shutil.copy2(binary, self.exe)
        res = os.path.join(os.path.dirname(binary), "resources")
        if os.path.isdir(res):
            shutil.copytree(res, os.path.join(self.dir, "resources"))
        if settings is not None:
            with open(os.path.join(self.dir, "honeypot_config.json"), "w") as f:
                json.dump(settings, f)
        self.args = [self.exe, "-platform", "offscreen", *extra_args]
        self.env = dict(os.environ, **(env or {}))
        self.proc = None

    def start(self, **kw):
        self.proc = subprocess.Popen(self.args, env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, **kw)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                return self.proc.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                fail("program did not end within 15 s of SIGTERM")
        return self.proc.returncode if self.proc else None

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


# --- scenario: decoy ports --------------------------------------------------------------

def scenario_decoy_ports(binary):
    held = socket.socket()
    held.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    held.bind(("0.0.0.0", 3306))
    held.listen(5)
    prog = Program(binary).start()
    try:
        served = [p for p in DEFAULT_PORTS if p != 3306]
        wait_for(lambda: all(port_open(p) for p in served), 20, "all decoy ports")
        # The probes above were connections too: let them be recorded before counting.
        time.sleep(0.5)
        before = len(log_lines(prog.dir))
        connections = 0
        for port in served:
            s = socket.create_connection(("127.0.0.1", port), timeout=3)
            want = BANNERS.get(port, b"")
            if want:
                got = recv_exact(s, len(want))
                if got != want:
                    fail("banner of port %d: %r" % (port, got))
            if port in (80, 8080):
                s.sendall(b"GET /probe HTTP/1.1\r\nHost: decoy\r\n\r\n")
                got = recv_exact(s, len(HTTP_REPLY) + 1)
                if got != HTTP_REPLY:
                    fail("HTTP reply of port %d: %r" % (port, got))
            else:
                s.sendall(("hello %d\r\n" % port).encode())
            s.close()
            connections += 1
        wait_for(lambda: len(log_lines(prog.dir)) >= before + connections, 10, "event lines")
        time.sleep(0.5)
        lines = log_lines(prog.dir)[before:]
        if len(lines) != connections:
            fail("expected %d event lines, got %d" % (connections, len(lines)))
        seen = set()
        for raw in lines:
            ev = json.loads(raw)
            if list(ev.keys()) != ["timestamp", "src_ip", "target_port", "payload"]:
                fail("member order: %r" % raw)
            if not raw.startswith(b'{"timestamp": "') or not raw.endswith(b'"}'):
                fail("line form: %r" % raw)
            if ev["src_ip"] != "127.0.0.1" or not raw.decode("ascii").endswith('"}'):
                fail("source: %r" % raw)
            if ev["target_port"] in (80, 8080):
                if ev["payload"] != "GET /probe HTTP/1.1\r\nHost: decoy":
                    fail("web payload: %r" % raw)
            elif ev["payload"] != "hello %d" % ev["target_port"]:
                fail("payload: %r" % raw)
            seen.add(ev["target_port"])
        if seen != set(served):
            fail("ports recorded: %r" % sorted(seen))
        code = prog.stop()
        if code != 0:
            fail("exit code %r after SIGTERM" % code)
    finally:
        prog.stop()
        prog.cleanup()
        held.close()
    print("decoy_ports: %d ports answered, one line each, 3306 held elsewhere was passed over" % len(served))


# --- scenario: the road of one event ----------------------------------------------------

class Recorder(http.server.BaseHTTPRequestHandler):
    """Geolocation service and webhook receiver in one: records every request."""
    requests = []
    lock = threading.Lock()

    def log_message(self, *a):
        pass

    def _record(self, body=b""):
        with Recorder.lock:
            Recorder.requests.append((self.command, self.path, dict(self.headers.items()), body,
                                      [k for k in self.headers.keys()]))

    def do_GET(self):
        self._record()
        if self.path.startswith("/json/"):
            body = json.dumps({"country": "Testland", "city": "Testville", "isp": "Test ISP"}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(404)
            self.end_headers()

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n)
        self._record(body)
        self.send_response(204)
        self.end_headers()


def expected_webhook(title, color, threat, src, port, severity, fw, location, ts, payload):
    return ('{"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: %s**", "embeds": [{"title": "%s", '
            '"color": %d, "fields": [{"name": "Source IP", "value": "%s", "inline": true}, {"name": "Decoy Port", '
            '"value": "%s", "inline": true}, {"name": "Severity", "value": "%s", "inline": true}, {"name": '
            '"Firewall Status", "value": "%s", "inline": true}, {"name": "Location & ISP", "value": "%s", '
            '"inline": false}, {"name": "Timestamp", "value": "%s", "inline": true}, {"name": "Payload Snippet", '
            '"value": "```%s```", "inline": false}], "footer": {"text": "Honeypot Vantrel Telemetry Engine"}}], '
            '"allowed_mentions": {"parse": []}}'
            % (threat, title, color, src, port, severity, fw, location, ts, payload))


def fetch_feed(port, user, password, cafile):
    ctx = ssl.create_default_context(cafile=cafile)
    with socket.create_connection(("127.0.0.1", port), timeout=3) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            cred = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
            s.sendall(("GET /api/data HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n" % cred).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    if not (head.startswith(b"HTTP/1.0 200") or head.startswith(b"HTTP/1.1 200")):
        fail("feed answer: %r" % head[:200])
    return json.loads(body)


def scenario_road_of_one_event(binary):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]

    # A leftover of the legacy tool, which start-up must stop.
    tmp = tempfile.mkdtemp(prefix="vantrel-legacy")
    legacy = os.path.join(tmp, "HoneypotQuellor")
    shutil.copy2(shutil.which("sleep"), legacy)
    legacy_proc = subprocess.Popen([legacy, "600"])

    settings = {"webhook_url": base + "/hook", "web_user": "soc", "web_pass": "s3cret:pass",
                "geo_api_base": base}
    prog = Program(binary, settings).start()
    try:
        wait_for(lambda: port_open(22) and port_open(8090), 20, "port 22 and the dashboard")
        wait_for(lambda: legacy_proc.poll() is not None, 5, "the legacy process to be stopped")
        time.sleep(0.5)
        Recorder.requests.clear()

        # An outside source (127.0.0.2 by the rules) knocks on port 22.
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(3)
        t0 = time.time()
        s.connect(("127.0.0.1", 22))
        if recv_exact(s, len(SSH_BANNER)) != SSH_BANNER:
            fail("no SSH banner")
        s.sendall(b"SSH-2.0-libssh_0.9.6\r\n")
        s.close()

        line = wait_for(lambda: [l for l in log_lines(prog.dir) if b'"127.0.0.2"' in l], 5, "the event line")
        if len(line) != 1:
            fail("expected one event line, got %r" % line)
        ev = json.loads(line[0])
        if ev["target_port"] != 22 or ev["payload"] != "SSH-2.0-libssh_0.9.6":
            fail("event: %r" % line[0])

        def webhook_posts(needle=b"127.0.0.2"):
            # Start-up's own probes of port 22 are test hits from 127.0.0.1: look only at ours.
            return [r for r in Recorder.requests if r[0] == "POST" and needle in r[3]]

        wait_for(lambda: webhook_posts(), 5, "the webhook post")
        geo = [r for r in Recorder.requests if r[0] == "GET"]
        if not geo or geo[0][1] != "/json/127.0.0.2?fields=country,city,isp":
            fail("geolocation request: %r" % [g[1] for g in geo])
        post = webhook_posts()[0]
        want = expected_webhook("\\ud83d\\udea8 Threat Auto-Blocked: 127.0.0.2", 15158332, "SSH Brute-Force",
                                "127.0.0.2", "22", "HIGH", "[AUTO-BLOCKED]",
                                "City: Testville, Testland | ISP: Test ISP", ev["timestamp"],
                                "SSH-2.0-libssh_0.9.6")
        if post[3].decode() != want:
            fail("webhook body:\n%s\nwanted:\n%s" % (post[3].decode(), want))
        if post[2].get("Content-Type") != "application/json" or \
                post[2].get("User-Agent") != "Mozilla/5.0 (Windows NT 10.0; Win64; x64) HoneypotVantrel/1.0":
            fail("webhook headers: %r" % post[2])

        nft = subprocess.run(["nft", "list", "set", "inet", "honeypot_vantrel", "blocked_v4"],
                             capture_output=True, text=True)
        if "127.0.0.2" not in nft.stdout:
            fail("127.0.0.2 not in the block set: %s %s" % (nft.stdout, nft.stderr))

        cafile = os.path.join(prog.dir, "cert.pem")

        def alert_in_feed():
            feed = fetch_feed(8090, "soc", "s3cret:pass", cafile)
            return [a for a in feed["alerts"] if a["src_ip"] == "127.0.0.2"] and feed

        feed = wait_for(alert_in_feed, 2.0 - (time.time() - t0) + 2.0, "the alert in the HTTPS feed")
        elapsed = time.time() - t0
        a = [a for a in feed["alerts"] if a["src_ip"] == "127.0.0.2"][0]
        if (a["threat_type"], a["severity"], a["fw_status"], a["target_port"], a["location_text"]) != \
                ("SSH Brute-Force", "HIGH", "[AUTO-BLOCKED]", "22", "City: Testville, Testland\nISP: Test ISP"):
            fail("feed alert: %r" % a)
        if elapsed > 2.0:
            fail("alert reached the feed after %.2f s" % elapsed)

        # A blocked source can no longer reach the decoys.
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(1.0)
        try:
            s.connect(("127.0.0.1", 21))
            fail("a blocked source still connects")
        except (socket.timeout, OSError):
            pass
        finally:
            s.close()

        # An internal test from 127.0.0.1: no lookup, no block, a test-hit post.
        Recorder.requests.clear()
        s = socket.create_connection(("127.0.0.1", 8080), timeout=3)
        s.sendall(b"GET / HTTP/1.1\r\nHost: x\r\n\r\n")
        recv_exact(s, len(HTTP_REPLY))
        s.close()
        hit = b'"Decoy Port", "value": "8080"'
        wait_for(lambda: webhook_posts(hit), 5, "the test-hit post")
        body = webhook_posts(hit)[0][3].decode()
        if not body.startswith('{"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: '
                               'Web App Attack / Scan**", "embeds": [{"title": "\\ud83e\\uddea [INTERNAL TEST HIT]", '
                               '"color": 3066993'):
            fail("test-hit post: %s" % body)
        if "City: Local Loopback | ISP: Localhost / Private LAN" not in body:
            fail("test-hit location: %s" % body)
        if [r for r in Recorder.requests if r[0] == "GET"]:
            fail("an internal source was looked up")
        nft = subprocess.run(["nft", "list", "set", "inet", "honeypot_vantrel", "blocked_v4"],
                             capture_output=True, text=True)
        if "127.0.0.1" in nft.stdout.replace("127.0.0.2", ""):
            fail("an internal source was blocked")

        code = prog.stop()
        if code != 0:
            fail("exit code %r after SIGTERM" % code)
    finally:
        prog.stop()
        prog.cleanup()
        if legacy_proc.poll() is None:
            legacy_proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)
        server.shutdown()
    print("road_of_one_event: banner, line, lookup, block, webhook and feed in %.2f s" % elapsed)


# --- scenario: blocking you can trust ---------------------------------------------------

def connects_from(source, port, timeout=1.0):
    s = socket.socket()
    s.bind((source, 0))
    s.settimeout(timeout)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def block_set():
    return subprocess.run(["nft", "list", "set", "inet", "honeypot_vantrel", "blocked_v4"],
                          capture_output=True, text=True).stdout


def in_block_set(address):
    # Elements are listed "elements = { a, b }" (with an optional timeout after each).
    text = block_set().replace("{", " ").replace("}", " ").replace(",", " ")
    return address in text.split()


def scenario_blocking(binary):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    settings = {"webhook_url": "", "web_user": "soc", "web_pass": "pw", "geo_api_base": base,
                "never_block": ["127.0.0.3/32"]}
    prog = Program(binary, settings)
    with open(os.path.join(prog.dir, "blocked_addresses.json"), "w") as f:
        json.dump([{"address": "127.0.0.4", "first_blocked": "2026-01-01T00:00:00Z", "expires": None,
                    "reason": "SSH Brute-Force", "port": "22"},
                   {"address": "127.0.0.6", "first_blocked": "2026-01-01T00:00:00Z",
                    "expires": "2026-01-01T01:00:00Z", "reason": "expired", "port": "22"}], f)

    def cli(*args):
        return subprocess.run([prog.exe, *args], capture_output=True, text=True, timeout=20)

    try:
        prog.start()
        wait_for(lambda: port_open(21), 20, "the decoys")
        # Restored before the decoys opened.
        if not in_block_set("127.0.0.4"):
            fail("the kept block of 127.0.0.4 was not restored: %s" % block_set())
        if in_block_set("127.0.0.6"):
            fail("an expired block was restored")
        if connects_from("127.0.0.4", 21):
            fail("a restored block lets its source in")
        cafile = os.path.join(prog.dir, "cert.pem")

        def feed_alerts(src):
            return [a for a in fetch_feed(8090, "soc", "pw", cafile)["alerts"] if a["src_ip"] == src]

        # A never-block source is classified as written and still reaches the decoys.
        s = socket.socket()
        s.bind(("127.0.0.3", 0))
        s.settimeout(3)
        s.connect(("127.0.0.1", 22))
        if recv_exact(s, len(SSH_BANNER)) != SSH_BANNER:
            fail("the never-block source got no banner")
        s.close()
        a = wait_for(lambda: feed_alerts("127.0.0.3"), 10, "the never-block alert")[0]
        if (a["severity"], a["fw_status"], a["recommendation"]) != \
                ("HIGH", "[NOT BLOCKED]", "Not blocked: 127.0.0.3 is on the never-block list."):
            fail("never-block alert: %r" % a)
        if in_block_set("127.0.0.3") or not connects_from("127.0.0.3", 21):
            fail("a never-block source was blocked")

        # An outside source is blocked and kept in the block list file.
        connects_from("127.0.0.2", 23)
        wait_for(lambda: in_block_set("127.0.0.2"), 10, "the block of 127.0.0.2")
        path = os.path.join(prog.dir, "blocked_addresses.json")

        def kept_addresses():
            with open(path) as f:
                return sorted(e["address"] for e in json.load(f))

        # The file is written once the firewall has taken the block, so a moment after the set.
        kept = []
        end = time.time() + 10
        while time.time() < end and kept != ["127.0.0.2", "127.0.0.4"]:
            kept = kept_addresses()
            time.sleep(0.1)
        if kept != ["127.0.0.2", "127.0.0.4"]:
            fail("block list holds %r" % kept)
        if os.stat(path).st_mode & 0o777 != 0o600:
            fail("block list mode %o" % (os.stat(path).st_mode & 0o777))

        # The command line, while the program runs.
        r = cli("--list-blocks")
        if r.returncode != 0 or "127.0.0.2" not in r.stdout or "127.0.0.4" not in r.stdout or \
                "127.0.0.6" in r.stdout:
            fail("--list-blocks: %r %r" % (r.stdout, r.stderr))
        r = cli("--unblock", "127.0.0.2")
        if r.returncode != 0 or r.stdout != "Unblocked 127.0.0.2.\n":
            fail("--unblock: %d %r %r" % (r.returncode, r.stdout, r.stderr))
        r = cli("--unblock", "not-an-address")
        if r.returncode != 2 or r.stderr != 'HoneypotVantrel: "not-an-address" is not an IPv4 or IPv6 address\n':
            fail("--unblock with a bad address: %d %r" % (r.returncode, r.stderr))
        if prog.proc.poll() is not None:
            fail("the command line stopped the running copy")
        # Unblocked: the source connects again, and that attack blocks it again.
        if not connects_from("127.0.0.2", 21):
            fail("an unblocked source still cannot connect")
        wait_for(lambda: in_block_set("127.0.0.2"), 10, "the new block of 127.0.0.2")

        # A reboot empties nftables; the next start restores the blocks.
        if prog.stop() != 0:
            fail("exit code after SIGTERM")
        subprocess.run(["nft", "flush", "ruleset"], check=True)
        prog.start()
        wait_for(lambda: port_open(21), 20, "the decoys after the restart")
        for address in ("127.0.0.2", "127.0.0.4"):
            if not in_block_set(address) or connects_from(address, 21):
                fail("%s not blocked again after the restart: %s" % (address, block_set()))
        if prog.stop() != 0:
            fail("exit code after SIGTERM")
    finally:
        prog.stop()
        prog.cleanup()
        server.shutdown()
    print("blocking: restored before the decoys, never-block honoured, --unblock while running, blocks survive "
          "a flushed ruleset")


# --- scenario: started without administrator rights -------------------------------------

def scenario_non_elevated(binary):
    if not shutil.which("setpriv"):
        print("setpriv missing")
        sys.exit(SKIP)
    stand_in = tempfile.mkdtemp(prefix="vantrel-pkexec")
    os.chmod(stand_in, 0o777)
    record = os.path.join(stand_in, "pkexec.argv")
    with open(os.path.join(stand_in, "pkexec"), "w") as f:
        f.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done >> '" + record +
                "'\nprintf '\\036' >> '" + record + "'\nexit 0\n")
    os.chmod(os.path.join(stand_in, "pkexec"), 0o755)
    prog = Program(binary, extra_args=())
    os.chmod(prog.dir, 0o755)
    try:
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY",
                                                              "XDG_RUNTIME_DIR", "QT_QPA_PLATFORM")}
        env["PATH"] = stand_in + ":" + env.get("PATH", "/usr/bin:/bin")
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", prog.exe, "alpha", "beta"]
        r = subprocess.run(cmd, env=env, timeout=20, capture_output=True)
        if r.returncode != 0:
            fail("exit code %d (stderr %r)" % (r.returncode, r.stderr[-300:]))
        with open(record, "rb") as f:
            calls = [c for c in f.read().split(b"\x1e") if c]
        if len(calls) != 1:
            fail("pkexec called %d times" % len(calls))
        argv = [a.decode() for a in calls[0].split(b"\0") if a != b""]
        # pkexec clears the environment: display variables travel through env (none here).
        if argv[-3:] != [prog.exe, "alpha", "beta"]:
            fail("pkexec argv: %r" % argv)
        if os.path.exists(os.path.join(prog.dir, "Log HoneyPot")) or \
                os.path.exists(os.path.join(prog.dir, "cert.pem")):
            fail("the unprivileged copy did work before ending")
        if port_open(21) or port_open(8090):
            fail("the unprivileged copy left listeners")
    finally:
        prog.cleanup()
        shutil.rmtree(stand_in, ignore_errors=True)
    print("non_elevated: pkexec called once with %r, exit 0, nothing started" % argv)


# --- scenario: a long day kept in check ------------------------------------------------

def eastern_date(now=None):
    # The program's fixed month rule: UTC-4 from March to November, UTC-5 otherwise.
    import datetime
    now = now or datetime.datetime.now(datetime.timezone.utc)
    return (now - datetime.timedelta(hours=4 if 3 <= now.month <= 11 else 5)).date()


def scenario_bounded_window(binary):
    """A day of 3,000 events replayed with alert_window 100 and log_retention_days 2: the
    feed keeps the newest 100, the counters count all 3,000, old daily files go, today's
    and yesterday's stay; a live event then pushes the oldest one out."""
    import datetime
    window, lines = 100, 3000
    settings = {"webhook_url": "", "web_user": "admin", "web_pass": "pw", "alert_window": window,
                "log_retention_days": 2}
    prog = Program(binary, settings)
    try:
        today = eastern_date()
        log_dir = os.path.join(prog.dir, "Log HoneyPot")
        os.makedirs(log_dir)
        names = {d: "honeypot_events_%s.log" % (today - datetime.timedelta(days=d)).isoformat()
                 for d in (0, 1, 2, 3, 40)}
        for d, name in names.items():
            if d:
                with open(os.path.join(log_dir, name), "wb") as f:
                    f.write(b'{"src_ip": "10.9.9.9", "target_port": 22}\r\n')
        sources = set()
        with open(os.path.join(log_dir, names[0]), "wb") as f:
            for i in range(lines):
                src = "10.1.%d.%d" % (i % 700 // 250, i % 250)
                sources.add(src)
                f.write(('{"timestamp": "x", "src_ip": "%s", "target_port": 8080, "payload": "line %d"}\r\n'
                         % (src, i)).encode())
        prog.start()
        wait_for(lambda: port_open(8090), 20, "the dashboard")
        cafile = os.path.join(prog.dir, "cert.pem")

        def feed_with_total(total):
            def check():
                f = fetch_feed(8090, "admin", "pw", cafile)
                return f if f["total_threats"] >= total else None
            return check

        feed = wait_for(feed_with_total(lines), 120, "the replay to be counted")
        if feed["total_threats"] != lines or feed["unique_ips"] != len(sources):
            fail("counters after the replay: %r" % {k: feed[k] for k in ("total_threats", "unique_ips")})
        payloads = [a["payload"] for a in feed["alerts"]]
        if payloads != ["line %d" % i for i in range(lines - window, lines)]:
            fail("feed window after the replay: %d alerts, first %r, last %r"
                 % (len(payloads), payloads[:1], payloads[-1:]))

        present = sorted(os.listdir(log_dir))
        expected = sorted(names[d] for d in (0, 1, 2))
        if present != expected:
            fail("log files after start with log_retention_days 2: %r, expected %r" % (present, expected))

        s = socket.socket()
        s.settimeout(3)
        s.connect(("127.0.0.1", 8080))
        s.sendall(b"GET /live HTTP/1.0\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        while s.recv(4096):
            pass
        s.close()
        feed = wait_for(feed_with_total(lines + 1), 30, "the live alert")
        if len(feed["alerts"]) != window or feed["alerts"][0]["payload"] != "line %d" % (lines - window + 1) or \
                "GET /live" not in feed["alerts"][-1]["payload"]:
            fail("feed window after a live alert: %d alerts, first %r, last %r"
                 % (len(feed["alerts"]), feed["alerts"][0]["payload"], feed["alerts"][-1]["payload"]))
        code = prog.stop()
        if code != 0:
            fail("exit code %r" % code)
    finally:
        prog.stop()
        prog.cleanup()
    print("bounded_window: %d replayed alerts counted, feed kept the newest %d, old logs removed" % (lines, window))


# --- scenario: a block that the program shows is a block that holds ---------------------

def scenario_reconcile(binary):
    """A source is blocked, then `nft flush ruleset` empties the firewall behind the
    program's back: within a minute the block is back and the source is kept out."""
    prog = Program(binary, {"webhook_url": "", "web_user": "soc", "web_pass": "pw",
                            "geo_api_base": "http://127.0.0.1:9"})
    err_path = os.path.join(prog.dir, "stderr.txt")
    try:
        with open(err_path, "wb") as err:
            prog.proc = subprocess.Popen(prog.args, env=prog.env, stdout=subprocess.DEVNULL, stderr=err)
        wait_for(lambda: port_open(21), 20, "the decoys")
        # 127.0.0.5 is an outside source by the program's rules (127.0.0.1 alone is internal).
        connects_from("127.0.0.5", 23)
        wait_for(lambda: in_block_set("127.0.0.5"), 10, "the block of 127.0.0.5")
        if connects_from("127.0.0.5", 21):
            fail("the block of 127.0.0.5 lets it in")
        flushed = time.monotonic()
        subprocess.run(["nft", "flush", "ruleset"], check=True)
        back = wait_for(lambda: in_block_set("127.0.0.5") and time.monotonic(), 75, "the block put back")
        seconds = back - flushed
        if connects_from("127.0.0.5", 21):
            fail("the block was put back but 127.0.0.5 still connects")
        if seconds > 62:
            fail("the block came back after %.1f s, more than a minute" % seconds)
        with open(err_path, "rb") as f:
            said = f.read().decode("utf-8", "replace")
        lines = [l for l in said.splitlines() if "re-added" in l]
        if len(lines) != 1 or "127.0.0.5" not in lines[0]:
            fail("expected one stderr line about the blocks put back, got: %r" % said[-800:])
        other = subprocess.run(["nft", "list", "tables"], capture_output=True, text=True).stdout.split()
        if other.count("table") != 1:
            fail("tables other than ours: %r" % other)
        if prog.stop() != 0:
            fail("exit code after SIGTERM")
    finally:
        prog.stop()
        prog.cleanup()
    print("reconcile: block of 127.0.0.5 back %.1f s after nft flush ruleset (bound 62 s); the source is kept "
          "out again; stderr: %s" % (seconds, lines[0].strip()))


# --- scenario: the decoys' threads come first on the processor ---------------------------

SCHED_BATCH = 3


class SlowReceiver(Recorder):
    """Records a post and answers it only seconds later: the sender's thread is alive meanwhile."""

    def do_POST(self):
        n = int(self.headers.get("Content-Length", "0"))
        self._record(self.rfile.read(n))
        time.sleep(3)
        self.send_response(204)
        self.end_headers()


def threads_of(pid):
    """name -> [(policy, nice)] of every thread of the process; the main thread as "main"."""
    seen = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            look = (os.sched_getscheduler(int(tid)), os.getpriority(os.PRIO_PROCESS, int(tid)))
        except (FileNotFoundError, ProcessLookupError):
            continue  # a thread that ended meanwhile
        seen.setdefault("main" if int(tid) == pid else name, []).append(look)
    return seen


def scenario_thread_priority(binary):
    """With the default settings the watcher, the webhook senders, the dashboard and the
    console's thread run at SCHED_BATCH, nice 19; the decoys' threads stay as they were
    started. With decoys_first false every thread stays level."""
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), SlowReceiver)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    hook = "http://127.0.0.1:%d/hook" % server.server_address[1]
    lowered = ["main", "alert-watcher", "webhook", "dashboard"]
    level = ["decoy-io", "decoy-writer"]
    report = []
    for decoys_first in (None, False):
        settings = {"webhook_url": hook, "web_user": "soc", "web_pass": "pw"}
        if decoys_first is not None:
            settings["decoys_first"] = decoys_first
        prog = Program(binary, settings).start()
        try:
            wait_for(lambda: port_open(23) and port_open(8090), 20, "the decoys and the dashboard")
            Recorder.requests.clear()
            s = socket.create_connection(("127.0.0.1", 23), timeout=3)
            s.sendall(b"root\r\n")
            s.close()
            # The alert has gone the whole road: a webhook sender thread exists now.
            wait_for(lambda: [r for r in Recorder.requests if r[0] == "POST"], 10, "the webhook post")
            seen = threads_of(prog.proc.pid)
            for name in lowered + level:
                if name not in seen:
                    fail("no thread named %s among %r" % (name, sorted(seen)))
            want_low = (SCHED_BATCH, 19) if decoys_first is None else (os.SCHED_OTHER, 0)
            for name in lowered:
                if any(look != want_low for look in seen[name]):
                    fail("%s runs at %r, wanted %r (decoys_first %r)" % (name, seen[name], want_low, decoys_first))
            for name in level:
                if any(look != (os.SCHED_OTHER, 0) for look in seen[name]):
                    fail("decoy thread %s runs at %r" % (name, seen[name]))
            if len(seen["decoy-io"]) < 2:
                fail("decoy io threads: %r" % seen["decoy-io"])
            report.append("decoys_first %s: %s" % ("absent" if decoys_first is None else decoys_first,
                                                   ", ".join("%s %r" % (n, seen[n][0]) for n in lowered + level)))
        finally:
            prog.stop()
            prog.cleanup()
    print("thread_priority: " + "; ".join(report))


SCENARIOS = {"decoy_ports": scenario_decoy_ports, "road_of_one_event": scenario_road_of_one_event,
             "non_elevated": scenario_non_elevated, "blocking": scenario_blocking,
             "reconcile": scenario_reconcile,
             "bounded_window": scenario_bounded_window, "thread_priority": scenario_thread_priority}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--binary", required=True)
    ap.add_argument("--inside", action="store_true")
    a = ap.parse_args()
    if not a.inside:
        if os.geteuid() != 0:
            print("skipped: whole-program tests need root for their namespaces")
            sys.exit(SKIP)
        if not shutil.which("unshare"):
            print("skipped: unshare missing")
            sys.exit(SKIP)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
               a.scenario, "--binary", os.path.abspath(a.binary), "--inside"]
        sys.exit(subprocess.run(cmd).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SCENARIOS[a.scenario](a.binary)


if __name__ == "__main__":
    main()
