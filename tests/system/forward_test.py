#!/usr/bin/env python3
"""Syslog forwarding against a real rsyslog, both inside a namespace of their own.

Scenarios:
  outage  - decoy connections while the collector is stopped for 5 s and the program is
            restarted once: every event arrives at least once, exactly once by event_id.
  tls_ca  - a collector whose certificate the configured CA did not sign gets nothing, and
            stderr says why; with the right CA the same program delivers.
  replaced - the day's file is replaced under the running forwarder (a longer file with
            other events renamed over it), more events follow, the program restarts: the
            collector receives every event of both files exactly once.
Exit code 77 means "skipped".
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORT = 6514
SENSOR = "sensor-a"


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
    fail("timed out waiting for " + what)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def run(cmd, **kw):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **kw)


def make_pki(d):
    """A test CA with a server certificate for 127.0.0.1, and a second CA that signed nothing."""
    def key_and_ca(name):
        run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", os.path.join(d, name + ".key"), "-out", os.path.join(d, name + ".pem"), "-days", "2",
             "-subj", "/CN=" + name])
    key_and_ca("ca")
    key_and_ca("other-ca")
    ext = os.path.join(d, "san.ext")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n")
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", os.path.join(d, "server.key"), "-out", os.path.join(d, "server.csr"), "-subj", "/CN=localhost"])
    run(["openssl", "x509", "-req", "-in", os.path.join(d, "server.csr"), "-CA", os.path.join(d, "ca.pem"),
         "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-out", os.path.join(d, "server.pem"),
         "-days", "2", "-extfile", ext])
    # The sensor's own certificate: the collector takes only senders the CA signed.
    with open(ext, "w") as f:
        f.write("extendedKeyUsage=clientAuth\n")
    run(["openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
         "-keyout", os.path.join(d, "client.key"), "-out", os.path.join(d, "client.csr"), "-subj", "/CN=" + SENSOR])
    run(["openssl", "x509", "-req", "-in", os.path.join(d, "client.csr"), "-CA", os.path.join(d, "ca.pem"),
         "-CAkey", os.path.join(d, "ca.key"), "-CAcreateserial", "-out", os.path.join(d, "client.pem"),
         "-days", "2", "-extfile", ext])


def readme_rsyslog_config(d, out):
    """The receiving configuration the README gives, with this test's files and folders."""
    readme = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "README.md")
    text = open(readme).read()
    start = text.index("```", text.index("/etc/rsyslog.d/vantrel.conf")) + 3
    conf = text[start:text.index("```", start)]
    for old, new in (("/etc/rsyslog.d/ca.pem", d + "/ca.pem"), ("/etc/rsyslog.d/collector.pem", d + "/server.pem"),
                     ("/etc/rsyslog.d/collector.key", d + "/server.key"), ("/var/log/vantrel", out),
                     ("global(", 'global(workDirectory="%s/work" ' % d)):
        if old not in conf:
            fail("the README's rsyslog configuration has no %r" % old)
        conf = conf.replace(old, new)
    return conf


class Rsyslog:
    """rsyslogd in the foreground with a configuration of its own: TLS with octet counting,
    each message parsed as JSON (mmjsonparse) and written to a file per sensor."""

    def __init__(self, d):
        self.d = d
        self.out = os.path.join(d, "received")
        os.makedirs(self.out, exist_ok=True)
        os.makedirs(os.path.join(d, "work"), exist_ok=True)
        self.conf = os.path.join(d, "rsyslog.conf")
        with open(self.conf, "w") as f:
            f.write(readme_rsyslog_config(d, self.out))
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(["rsyslogd", "-n", "-f", self.conf, "-i", os.path.join(self.d, "rsyslog.pid")],
                                     stdout=subprocess.DEVNULL, stderr=open(os.path.join(self.d, "rsyslogd.err"), "ab"))
        wait_for(lambda: port_open(PORT) or self.proc.poll() is not None, 15, "rsyslog to listen")
        if self.proc.poll() is not None:
            fail("rsyslogd ended at start: " + open(os.path.join(self.d, "rsyslogd.err")).read())

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(timeout=15)

    def received(self):
        path = os.path.join(self.out, SENSOR + ".log")
        if not os.path.exists(path):
            return []
        with open(path, "rb") as f:
            data = f.read()
        return [json.loads(l) for l in data.split(b"\n") if l.strip()]


class Program:
    def __init__(self, binary, settings):
        self.dir = tempfile.mkdtemp(prefix="vantrel-fwd ")
        self.exe = os.path.join(self.dir, "HoneypotVantrel")
        shutil.copy2(binary, self.exe)
        res = os.path.join(os.path.dirname(binary), "resources")
        if os.path.isdir(res):
            shutil.copytree(res, os.path.join(self.dir, "resources"))
        with open(os.path.join(self.dir, "honeypot_config.json"), "w") as f:
            json.dump(settings, f)
        self.stderr_path = os.path.join(self.dir, "stderr.txt")
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen([self.exe, "-platform", "offscreen"], stdout=subprocess.DEVNULL,
                                     stderr=open(self.stderr_path, "ab"))
        wait_for(lambda: port_open(21), 20, "the decoys")

    def stop(self, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                fail("program did not end within %d s of SIGTERM" % timeout)

    def stderr(self):
        with open(self.stderr_path, errors="replace") as f:
            return f.read()

    def log_dir(self):
        return os.path.join(self.dir, "Log HoneyPot")

    def log_events(self, generation=0):
        """(event_id, line) of every event line, the id computed as the program must
        (`generation`: how many files the current ones replaced under their names)."""
        d = self.log_dir()
        events = []
        for name in sorted(os.listdir(d)) if os.path.isdir(d) else []:
            if not name.startswith("honeypot_events_"):
                continue
            with open(os.path.join(d, name), "rb") as f:
                data = f.read()
            offset = 0
            for raw in data.split(b"\n"):
                if raw.strip():
                    text = "%s\n%s\n%d" % (SENSOR, name, offset) + ("\n%d" % generation if generation else "")
                    ident = hashlib.sha256(text.encode()).hexdigest()[:32]
                    events.append((ident, json.loads(raw.rstrip(b"\r"))))
                offset += len(raw) + 1
        return events

    def cleanup(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def connect_once(i):
    try:
        s = socket.create_connection(("127.0.0.1", 21), timeout=5)
        s.recv(64)
        s.sendall(b"USER probe-%d\r\n" % i)
        s.shutdown(socket.SHUT_WR)
        while s.recv(256):
            pass
        s.close()
        return True
    except OSError:
        return False


def flood(pool, start, count):
    return sum(pool.map(connect_once, range(start, start + count)))


def forward_settings(d, ca="ca.pem"):
    return {"forward": {"syslog": "tls://127.0.0.1:%d" % PORT, "ca_file": os.path.join(d, ca),
                        "cert_file": os.path.join(d, "client.pem"), "key_file": os.path.join(d, "client.key"),
                        "hostname": SENSOR}}


def settle_log(prog):
    # A probe that sent nothing is recorded 2 s after it: let the log come to rest first.
    count, still_since = -1, time.time()
    while time.time() - still_since < 2.5:
        n = len(prog.log_events())
        if n != count:
            count, still_since = n, time.time()
        time.sleep(0.2)


def check_delivery(prog, collector, timeout, expected=None):
    if expected is None:
        settle_log(prog)
        expected = dict(prog.log_events())

    def all_there():
        got = {}
        for m in collector.received():
            got.setdefault(m.get("event_id"), m)
        return got if set(expected) <= set(got) else None

    end = time.time() + timeout
    got = None
    while time.time() < end and got is None:
        got = all_there()
        time.sleep(0.2)
    if got is None:
        have = {m.get("event_id") for m in collector.received()}
        fail("%d of %d events never reached the collector" % (len(set(expected) - have), len(expected)))
    received = collector.received()
    strangers = [m for m in received if m.get("event_id") not in expected]
    if strangers:
        fail("messages with ids the log does not give: %r" % strangers[:3])
    for ident, m in got.items():
        want = dict(expected[ident], sensor=SENSOR, event_id=ident)
        if m != want:
            fail("message %s is not its event line: %r != %r" % (ident, m, want))
    return len(expected), len(received)


def scenario_outage(binary, connections):
    d = tempfile.mkdtemp(prefix="vantrel-rsyslog ")
    make_pki(d)
    collector = Rsyslog(d)
    collector.start()
    prog = Program(binary, forward_settings(d))
    try:
        prog.start()
        third = connections // 3
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            done = flood(pool, 0, third)
            # The collector goes away for 5 s while the decoys keep recording.
            collector.stop()
            down = time.time()
            done += flood(pool, third, third)
            time.sleep(max(0.0, 5 - (time.time() - down)))
            collector.start()
            wait_for(lambda: "delivering to syslog collector" in prog.stderr(), 15, "the forwarder to reconnect")
            # One restart of ours, with events still on their way.
            prog.stop()
            prog.start()
            done += flood(pool, 2 * third, connections - 2 * third)
        if done < connections * 0.99:
            fail("only %d of %d connections completed" % (done, connections))
        events, messages = check_delivery(prog, collector, 60)
        err = prog.stderr()
        if "forward: cannot deliver to syslog collector 127.0.0.1:%d" % PORT not in err or \
                "forward: delivering to syslog collector 127.0.0.1:%d again" % PORT not in err:
            fail("stderr did not report the outage and the recovery: %r" % err)
        prog.stop()
    finally:
        prog.stop()
        collector.stop()
        prog.cleanup()
        shutil.rmtree(d, ignore_errors=True)
    print("outage: %d events, %d messages received (%d resent), each event once by event_id"
          % (events, messages, messages - events))


def scenario_tls_ca(binary, connections):
    d = tempfile.mkdtemp(prefix="vantrel-rsyslog ")
    make_pki(d)
    collector = Rsyslog(d)
    collector.start()
    prog = Program(binary, forward_settings(d, ca="other-ca.pem"))
    try:
        prog.start()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            flood(pool, 0, 50)
        wait_for(lambda: "not trusted" in prog.stderr(), 15, "a stderr line about the certificate")
        time.sleep(2)
        written = [n for n in os.listdir(collector.out) if os.path.getsize(os.path.join(collector.out, n)) > 0]
        if written:
            fail("a collector with an untrusted certificate received something: %r" % written)
        lines = [l for l in prog.stderr().splitlines() if l.startswith("forward:")]
        if len(lines) != 1 or "certificate" not in lines[0]:
            fail("expected one clear stderr line, got %r" % lines)
        prog.stop()
        # The same events go out once the right CA is configured.
        with open(os.path.join(prog.dir, "honeypot_config.json"), "w") as f:
            json.dump(forward_settings(d), f)
        prog.start()
        events, _ = check_delivery(prog, collector, 30)
        prog.stop()
    finally:
        prog.stop()
        collector.stop()
        prog.cleanup()
        shutil.rmtree(d, ignore_errors=True)
    print("tls_ca: untrusted collector got nothing (%s); with the right CA %d events arrived" % (lines[0], events))


def scenario_replaced(binary, connections):
    d = tempfile.mkdtemp(prefix="vantrel-rsyslog ")
    make_pki(d)
    collector = Rsyslog(d)
    collector.start()
    prog = Program(binary, forward_settings(d))
    third = max(connections // 3, 10)
    try:
        prog.start()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            flood(pool, 0, third)
            first, _ = check_delivery(prog, collector, 60)
            before = dict(prog.log_events())
            names = [n for n in os.listdir(prog.log_dir()) if n.startswith("honeypot_events_")]
            if len(names) != 1:
                fail("expected one day's file, found %r" % names)
            day = os.path.join(prog.log_dir(), names[0])
            # Another file, twice as long, with events of its own, renamed over the day's.
            lines = []
            for i, event in enumerate(list(before.values()) * 2):
                lines.append(json.dumps(dict(event, payload="replaced-%d" % i)).encode() + b"\r\n")
            with open(os.path.join(prog.log_dir(), ".replacement"), "wb") as f:
                f.write(b"".join(lines))
            os.rename(os.path.join(prog.log_dir(), ".replacement"), day)
            flood(pool, third, third)
            settle_log(prog)
            check_delivery(prog, collector, 60, dict(before, **dict(prog.log_events(generation=1))))
            # A restart with the replacement known only from the cursor file (written half
            # a second after the collector took the last batch; a batch it never took is
            # sent again, which this drill does not want to count).
            time.sleep(1.5)
            prog.stop()
            prog.start()
            flood(pool, 2 * third, third)
            settle_log(prog)
        after = dict(prog.log_events(generation=1))
        if len(after) < len(lines) + third:
            fail("the replaced file holds %d events, expected at least %d" % (len(after), len(lines) + third))
        if set(before) & set(after):
            fail("events of the replaced file share ids with the old one's")
        expected = dict(before, **after)
        events, messages = check_delivery(prog, collector, 60, expected)
        received = collector.received()
        ids = [m.get("event_id") for m in received]
        twice = len(ids) - len(set(ids))
        payloads = [m.get("payload") for m in received if str(m.get("payload", "")).startswith("replaced-")]
        if twice or messages != events:
            fail("%d messages for %d events: %d ids received more than once" % (messages, events, twice))
        if sorted(payloads) != sorted("replaced-%d" % i for i in range(len(lines))):
            fail("the replacement's %d events arrived as %d messages" % (len(lines), len(payloads)))
        prog.stop()
    finally:
        prog.stop()
        collector.stop()
        prog.cleanup()
        shutil.rmtree(d, ignore_errors=True)
    print("replaced: %d events before the file was replaced, %d in the file that replaced it (%d written into it, "
          "%d recorded after); %d messages received, each event exactly once"
          % (first, len(after), len(lines), len(after) - len(lines), messages))


SCENARIOS = {"outage": scenario_outage, "tls_ca": scenario_tls_ca, "replaced": scenario_replaced}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("scenario", choices=sorted(SCENARIOS))
    ap.add_argument("--binary", required=True)
    ap.add_argument("--connections", type=int, default=3000)
    ap.add_argument("--inside", action="store_true")
    a = ap.parse_args()
    if not a.inside:
        if os.geteuid() != 0:
            print("skipped: forwarding tests need root for their namespaces")
            sys.exit(SKIP)
        for tool in ("unshare", "rsyslogd", "openssl"):
            if not shutil.which(tool):
                print("skipped: %s missing (scripts/bootstrap installs it)" % tool)
                sys.exit(SKIP)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
               a.scenario, "--binary", os.path.abspath(a.binary), "--connections", str(a.connections), "--inside"]
        sys.exit(subprocess.run(cmd).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    SCENARIOS[a.scenario](a.binary, a.connections)


if __name__ == "__main__":
    main()
