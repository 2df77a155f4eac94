#!/usr/bin/env python3
"""The real program with offline geolocation and a shared block list: an outside source
(127.0.0.2) is located from databases written here, nothing is asked of the online
service, and the block is read back from /api/blocklist with the machines' token.
Runs inside its own network and pid namespace (root); exit 77 when it cannot."""
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import http.server

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_program as wp  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
WRITER = os.path.join(HERE, "..", "alerts", "data", "write_mmdb.pl")
TOKEN = "0f1e2d3c4b5a69788796a5b4c3d2e1f0"


def write_mmdb(path, layout):
    subprocess.run(["perl", WRITER, path], input=json.dumps(layout).encode(), check=True)


def get(path, headers=""):
    ctx = ssl.create_default_context(cafile=get.cafile)
    with socket.create_connection(("127.0.0.1", 8090), timeout=3) as raw:
        with ctx.wrap_socket(raw, server_hostname="127.0.0.1") as s:
            s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n%s\r\n" % (path, headers)).encode())
            data = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    return head.decode(), body.decode()


def scenario(binary):
    if subprocess.run(["perl", "-MMaxMind::DB::Writer::Tree", "-e1"], capture_output=True).returncode != 0:
        print("skipped: libmaxmind-db-writer-perl is missing")
        sys.exit(wp.SKIP)
    data = tempfile.mkdtemp(prefix="vantrel-geo-")
    city, asn = os.path.join(data, "city.mmdb"), os.path.join(data, "asn.mmdb")
    write_mmdb(city, {"ip_version": 4, "rows": [
        {"network": "127.0.0.0/8", "data": {"city": "Loopback City", "country_code": "NZ"}}]})
    write_mmdb(asn, {"ip_version": 6, "types": {"autonomous_system_number": "uint32"}, "rows": [
        {"network": "127.0.0.0/8", "data": {"autonomous_system_number": 64512,
                                            "autonomous_system_organization": "Loop Net"}}]})

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), wp.Recorder)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:%d" % server.server_address[1]
    settings = {"webhook_url": "", "web_user": "soc", "web_pass": "pw", "geo_api_base": base,
                "geo_database": city, "asn_database": asn, "blocklist_token": TOKEN}
    prog = wp.Program(binary, settings).start()
    try:
        wp.wait_for(lambda: wp.port_open(22) and wp.port_open(8090), 20, "port 22 and the dashboard")
        get.cafile = os.path.join(prog.dir, "cert.pem")
        s = socket.socket()
        s.bind(("127.0.0.2", 0))
        s.settimeout(3)
        s.connect(("127.0.0.1", 22))
        s.recv(100)
        s.close()

        def alert():
            feed = wp.fetch_feed(8090, "soc", "pw", get.cafile)
            return [a for a in feed["alerts"] if a["src_ip"] == "127.0.0.2"]
        a = wp.wait_for(alert, 5, "the alert in the feed")[0]
        if a["location_text"] != "City: Loopback City, New Zealand\nISP: Loop Net":
            wp.fail("location: %r" % a["location_text"])
        asked = [r[1] for r in wp.Recorder.requests if r[0] == "GET"]
        if asked:
            wp.fail("the online service was asked: %r" % asked)

        head, body = get("/api/blocklist", "Authorization: Bearer %s\r\n" % TOKEN)
        if not head.startswith("HTTP/1.1 200") or "127.0.0.2\n" not in body.splitlines(keepends=True):
            wp.fail("block list: %r %r" % (head, body))
        etag = [l.split(": ", 1)[1] for l in head.split("\r\n") if l.lower().startswith("etag:")][0]
        head, body = get("/api/blocklist?token=" + TOKEN, "If-None-Match: %s\r\n" % etag)
        if not head.startswith("HTTP/1.1 304") or body:
            wp.fail("revalidation: %r" % head)
        head, _ = get("/api/data?token=" + TOKEN)
        if " 401 " not in head.split("\r\n")[0]:
            wp.fail("the token opened the feed: %r" % head)
    finally:
        prog.stop()
        prog.cleanup()
        shutil.rmtree(data, ignore_errors=True)
    print("enrichment: 127.0.0.2 located offline as %r, no online lookup; /api/blocklist by token, 304 on its tag"
          % a["location_text"])


def main():
    import argparse
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--inside", action="store_true")
    args = ap.parse_args()
    if not args.inside:
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("skipped: needs root and unshare for its namespaces")
            sys.exit(wp.SKIP)
        sys.exit(subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable,
                                 os.path.abspath(__file__), "--binary", os.path.abspath(args.binary),
                                 "--inside"]).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    scenario(args.binary)


if __name__ == "__main__":
    main()
