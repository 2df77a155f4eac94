#!/usr/bin/env python3
"""A real Prometheus scrapes the program's /metrics over TLS with basic auth, inside a
namespace of their own; the scraped counters must equal the counts in the event log.
Exit code 77 means "skipped"."""
import base64
import collections
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from forward_test import Program, fail, port_open, wait_for  # noqa: E402

SKIP = 77
PORTS = [21, 22, 23, 8080]


def connect(port, i):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"probe %d\r\n" % i)
        s.shutdown(socket.SHUT_WR)
        s.settimeout(5)
        while s.recv(4096):
            pass


def fetch_metrics(cafile, auth):
    ctx = ssl.create_default_context(cafile=cafile)
    req = urllib.request.Request("https://127.0.0.1:8090/metrics")
    if auth:
        req.add_header("Authorization", "Basic " + base64.b64encode(auth.encode()).decode())
    try:
        with urllib.request.urlopen(req, context=ctx, timeout=5) as r:
            return r.status, dict(r.headers), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), ""


def query(expr):
    url = "http://127.0.0.1:9090/api/v1/query?" + urllib.parse.urlencode({"query": expr})
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            doc = json.load(r)
    except OSError:
        return None
    return doc["data"]["result"] if doc.get("status") == "success" else None


def scenario(binary):
    prog = Program(binary, {"web_user": "admin", "web_pass": "scrape-pw"})
    d = tempfile.mkdtemp(prefix="vantrel-prom ")
    prom = None
    try:
        prog.start()
        wait_for(lambda: port_open(8090), 20, "the dashboard")
        cafile = os.path.join(prog.dir, "cert.pem")
        status, _, _ = fetch_metrics(cafile, None)
        if status != 401:
            fail("/metrics without a login answered %d" % status)
        status, headers, body = fetch_metrics(cafile, "admin:scrape-pw")
        if status != 200 or not headers.get("Content-Type", "").startswith("text/plain; version=0.0.4"):
            fail("/metrics with the login: %d %r" % (status, headers))
        for family in ("vantrel_build_info", "vantrel_uptime_seconds", "vantrel_process_resident_memory_bytes",
                       "vantrel_connections_open"):
            if "\n" + family not in "\n" + body:
                fail("/metrics lacks %s:\n%s" % (family, body))

        with open(os.path.join(d, "prometheus.yml"), "w") as f:
            f.write("""global:
  scrape_interval: 1s
scrape_configs:
  - job_name: vantrel
    scheme: https
    basic_auth:
      username: admin
      password: scrape-pw
    tls_config:
      ca_file: {ca}
    static_configs:
      - targets: ["127.0.0.1:8090"]
""".format(ca=cafile))
        prom = subprocess.Popen(["prometheus", "--config.file=" + os.path.join(d, "prometheus.yml"),
                                 "--storage.tsdb.path=" + os.path.join(d, "data"),
                                 "--web.listen-address=127.0.0.1:9090"],
                                stdout=subprocess.DEVNULL, stderr=open(os.path.join(d, "prometheus.log"), "wb"))

        for i in range(40):
            connect(PORTS[i % len(PORTS)], i)
        # Probes of our own (port_open above) count too: the log is the reference.
        time.sleep(3)
        per_port = collections.Counter(ev["target_port"] for _, ev in prog.log_events())

        def scraped_equal():
            up = query('up{job="vantrel"}')
            if not up or up[0]["value"][1] != "1":
                return None
            got = {int(r["metric"]["port"]): int(float(r["value"][1]))
                   for r in query("vantrel_connections_total") or []}
            alerts = query("sum(vantrel_alerts_total)")
            alerts = int(float(alerts[0]["value"][1])) if alerts else -1
            return (got, alerts) if got == dict(per_port) and alerts == sum(per_port.values()) else None

        end = time.time() + 40
        result = None
        while time.time() < end and result is None:
            result = scraped_equal()
            time.sleep(0.5)
        if result is None:
            fail("scraped %r / alerts %r, log has %r; prometheus log: %s"
                 % (query("vantrel_connections_total"), query("sum(vantrel_alerts_total)"), dict(per_port),
                    open(os.path.join(d, "prometheus.log")).read()[-1500:]))
        prog.stop()
    finally:
        if prom and prom.poll() is None:
            prom.terminate()
            prom.wait(timeout=15)
        prog.stop()
        prog.cleanup()
        shutil.rmtree(d, ignore_errors=True)
    print("metrics: Prometheus scraped over TLS with basic auth; connections by port %r and %d alerts equal the log"
          % (dict(per_port), sum(per_port.values())))


def main():
    binary = sys.argv[sys.argv.index("--binary") + 1]
    if "--inside" not in sys.argv:
        if os.geteuid() != 0:
            print("skipped: the metrics test needs root for its namespace")
            sys.exit(SKIP)
        for tool in ("unshare", "prometheus"):
            if not shutil.which(tool):
                print("skipped: %s missing (scripts/bootstrap installs it)" % tool)
                sys.exit(SKIP)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
               "--binary", os.path.abspath(binary), "--inside"]
        sys.exit(subprocess.run(cmd).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scenario(binary)


if __name__ == "__main__":
    main()
