#!/usr/bin/env python3
"""The Windows program, whole, under Wine.

HoneypotVantrel.exe is copied into a fresh directory (its application directory) and
started headless (-platform offscreen) through tests/windows/wine-run, with a recording
powershell.exe first on its PATH. From outside, as Linux processes, the test is an
attacker knocking on the SSH decoy from an outside-looking address (127.0.0.2), the
geolocation service and the webhook receiver (one loopback HTTP server), and an operator
reading the HTTPS feed with the machine's own `openssl s_client` against the program's
cert.pem. It ends the program the way Windows asks a windowed program to end
(`taskkill` without /F, which posts WM_CLOSE) and expects exit code 0.

The decoys listen on their real ports, so the test runs only inside the network
namespace scripts/test-windows makes (VANTREL_WINE_NETNS=1), and with the display it
starts (Wine makes top-level windows only with one); elsewhere it reports "skipped"
(exit code 77).
"""
import argparse
import base64
import http.server
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

SKIP = 77
SSH_BANNER = b"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n"
OUTSIDE = "127.0.0.2"
BLOCK_SCRIPT = ('New-NetFirewallRule -DisplayName "HoneypotVantrelBlock_%s" -Direction Inbound -Action Block '
                '-RemoteAddress %s -ErrorAction SilentlyContinue' % (OUTSIDE, OUTSIDE))


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_for(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    fail("timed out after %.0f s waiting for %s" % (timeout, what))


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def windows_path(path):
    """Wine's drive Z: is the Linux root."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def log_lines(app_dir):
    d = os.path.join(app_dir, "Log HoneyPot")
    lines = []
    if os.path.isdir(d):
        for name in sorted(os.listdir(d)):
            with open(os.path.join(d, name), "rb") as f:
                lines += [l for l in f.read().split(b"\r\n") if l]
    return lines


def recorded_calls(path):
    """The recording stand-in's argument lists: NUL after each argument, 0x1e after each call."""
    if not os.path.exists(path):
        return []
    with open(path, "rb") as f:
        data = f.read()
    calls = []
    for record in data.split(b"\x1e")[:-1]:
        calls.append([a.decode("utf-8") for a in record.split(b"\0")[:-1]])
    return calls


class Services(http.server.BaseHTTPRequestHandler):
    """Geolocation service and webhook receiver in one: records every request."""
    requests = []
    lock = threading.Lock()

    def log_message(self, *a):
        pass

    def do_GET(self):
        with Services.lock:
            Services.requests.append(("GET", self.path, b""))
        body = json.dumps({"country": "Testland", "city": "Testville", "isp": "Test ISP"}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with Services.lock:
            Services.requests.append(("POST", self.path, body))
        self.send_response(204)
        self.end_headers()


def feed_with_openssl(cafile, user, password):
    """GET /api/data over TLS with the machine's OpenSSL client, the certificate verified."""
    cred = base64.b64encode(("%s:%s" % (user, password)).encode()).decode()
    request = "GET /api/data HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Basic %s\r\n\r\n" % cred
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:8090", "-CAfile", cafile,
                        "-verify_return_error", "-quiet", "-ign_eof"],
                       input=request.encode(), capture_output=True, timeout=20)
    if r.returncode != 0:
        return None, r.stderr.decode(errors="replace")[-400:]
    head, _, body = r.stdout.partition(b"\r\n\r\n")
    if not head.startswith(b"HTTP/1.0 200"):
        return None, head[:200].decode(errors="replace")
    return json.loads(body), ""


def run(exe, recorder, wine_run):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Services)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]

    app_dir = tempfile.mkdtemp(prefix="vantrel wine app ")
    stand_in = tempfile.mkdtemp(prefix="vantrel-wine-path-")
    proc = None
    try:
        shutil.copy2(exe, os.path.join(app_dir, "HoneypotVantrel.exe"))
        res = os.path.join(os.path.dirname(exe), "resources")
        if os.path.isdir(res):
            shutil.copytree(res, os.path.join(app_dir, "resources"))
        with open(os.path.join(app_dir, "honeypot_config.json"), "w") as f:
            json.dump({"webhook_url": base + "/hook", "web_user": "soc", "web_pass": "s3cret:pass",
                       "geo_api_base": base, "update_base_url": base + "/updates"}, f)
        shutil.copy2(recorder, os.path.join(stand_in, "powershell.exe"))

        env = dict(os.environ)
        # Wine builds the program's PATH from its own registry entry with WINEPATH first.
        env["WINEPATH"] = windows_path(stand_in)
        log = open(os.path.join(stand_in, "program.log"), "wb")
        proc = subprocess.Popen([wine_run, os.path.join(app_dir, "HoneypotVantrel.exe"), "-platform", "offscreen"],
                                cwd=app_dir, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        end = time.time() + 150
        while proc.poll() is None and not (port_open(22) and port_open(8090)):
            if time.time() > end:
                log.flush()
                fail("timed out after 150 s waiting for the SSH decoy (%s) and the dashboard (%s); the program "
                     "said:\n%s" % ("open" if port_open(22) else "closed", "open" if port_open(8090) else "closed",
                                     open(log.name, errors="replace").read()[-3000:]))
            time.sleep(0.2)
        if proc.poll() is not None:
            fail("the program ended at start with exit code %r:\n%s" % (proc.returncode, open(log.name).read()[-2000:]))
        # Start-up ran the stop-other-instances script through the stand-in.
        calls = recorded_calls(os.path.join(stand_in, "powershell.argv"))
        if not calls or calls[0][0] != "-Command" or "Stop-Process -Force" not in calls[0][1]:
            fail("no stop-other-instances script at start: %r" % calls)
        time.sleep(0.5)
        with Services.lock:
            Services.requests.clear()

        s = socket.socket()
        s.bind((OUTSIDE, 0))
        s.settimeout(5)
        s.connect(("127.0.0.1", 22))
        got = b""
        while len(got) < len(SSH_BANNER):
            chunk = s.recv(len(SSH_BANNER) - len(got))
            if not chunk:
                break
            got += chunk
        if got != SSH_BANNER:
            fail("SSH banner: %r" % got)
        s.sendall(b"SSH-2.0-libssh_0.9.6\r\n")
        s.close()

        lines = wait_for(lambda: [l for l in log_lines(app_dir) if OUTSIDE.encode() in l], 10, "the event line")
        time.sleep(0.5)
        lines = [l for l in log_lines(app_dir) if OUTSIDE.encode() in l]
        if len(lines) != 1:
            fail("expected one event line, got %r" % lines)
        ev = json.loads(lines[0])
        if list(ev) != ["timestamp", "src_ip", "target_port", "payload"] or ev["target_port"] != 22 or \
                ev["payload"] != "SSH-2.0-libssh_0.9.6":
            fail("event line: %r" % lines[0])

        def block_calls():
            return [c for c in recorded_calls(os.path.join(stand_in, "powershell.argv"))
                    if len(c) == 2 and c[1].startswith("New-NetFirewallRule") and OUTSIDE in c[1]]

        blocks = wait_for(block_calls, 15, "the block rule through powershell.exe")
        if blocks[0] != ["-Command", BLOCK_SCRIPT]:
            fail("block call: %r\nwanted: %r" % (blocks[0], ["-Command", BLOCK_SCRIPT]))

        def hook_posts():
            with Services.lock:
                return [r for r in Services.requests if r[0] == "POST" and OUTSIDE.encode() in r[2]]

        post = wait_for(hook_posts, 15, "the webhook post")[0]
        if post[1] != "/hook":
            fail("webhook path: %r" % post[1])
        body = json.loads(post[2])
        fields = {f["name"]: f["value"] for f in body["embeds"][0]["fields"]}
        if (fields["Source IP"], fields["Decoy Port"], fields["Severity"], fields["Firewall Status"],
                fields["Location & ISP"]) != (OUTSIDE, "22", "HIGH", "[AUTO-BLOCKED]",
                                              "City: Testville, Testland | ISP: Test ISP"):
            fail("webhook fields: %r" % fields)
        with Services.lock:
            geo = [r[1] for r in Services.requests if r[0] == "GET" and r[1].startswith("/json/")]
        if geo != ["/json/%s?fields=country,city,isp" % OUTSIDE]:
            fail("geolocation requests: %r" % geo)

        cafile = os.path.join(app_dir, "cert.pem")
        last = [""]

        def alert_in_feed():
            feed, why = feed_with_openssl(cafile, "soc", "s3cret:pass")
            last[0] = why
            return feed and [a for a in feed["alerts"] if a["src_ip"] == OUTSIDE]

        alerts = wait_for(alert_in_feed, 20, "the alert in the HTTPS feed (last: %s)" % last[0])
        a = alerts[0]
        if (a["threat_type"], a["severity"], a["fw_status"], a["target_port"]) != \
                ("SSH Brute-Force", "HIGH", "[AUTO-BLOCKED]", "22"):
            fail("feed alert: %r" % a)

        # Windows asks a windowed program to end with WM_CLOSE; taskkill without /F sends it.
        subprocess.run([wine_run, "taskkill", "/IM", "HoneypotVantrel.exe"], env=env, timeout=60,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the program did not end within 30 s of taskkill")
        if code != 0:
            fail("exit code %r after taskkill" % code)
        proc = None
    finally:
        if proc is not None and proc.poll() is None:
            subprocess.run([wine_run, "taskkill", "/F", "/IM", "HoneypotVantrel.exe"], timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        server.shutdown()
        shutil.rmtree(app_dir, ignore_errors=True)
        shutil.rmtree(stand_in, ignore_errors=True)
    print("whole program under wine: banner, one line, block script, webhook, HTTPS feed, exit 0 on taskkill")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--recorder", required=True)
    ap.add_argument("--wine-run", required=True)
    a = ap.parse_args()
    if not os.environ.get("VANTREL_WINE_NETNS"):
        print("skipped: needs a network namespace of its own (scripts/test-windows as root provides it)")
        sys.exit(SKIP)
    if not os.environ.get("DISPLAY"):
        # Wine makes the program's hidden top-level window (which takes taskkill's close
        # request) only with a display; scripts/test-windows starts Xvfb for it.
        print("skipped: needs a display for Wine (scripts/test-windows starts Xvfb)")
        sys.exit(SKIP)
    if not shutil.which("openssl"):
        print("skipped: the openssl client is missing")
        sys.exit(SKIP)
    run(a.exe, a.recorder, a.wine_run)


if __name__ == "__main__":
    main()
