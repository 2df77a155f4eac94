#!/usr/bin/env python3
"""Forwarding figures, in a namespace of their own (root), against a real rsyslog over TLS:

  1. throughput: a day's log of --events lines already written, the program started with
     forwarding on; events per second until rsyslog has written every one;
  2. the decoys' banner-mode rate with forwarding on vs off, same load, same run.

Targets: at least 20,000 events/s; the decoys keep at least 90% of their rate.
  python3 bench/forward/forward_bench.py --binary build/dev/HoneypotVantrel/HoneypotVantrel
"""
import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from forward_test import Program, Rsyslog, SENSOR, fail, forward_settings, make_pki, wait_for  # noqa: E402


def write_day(prog, events):
    from datetime import datetime, timedelta, timezone
    utc = datetime.now(timezone.utc)
    est = utc + timedelta(hours=-4 if 3 <= utc.month <= 11 else -5)
    d = os.path.join(prog.dir, "Log HoneyPot")
    os.makedirs(d, exist_ok=True)
    stamp = est.strftime("%d-%m-%Y @ %I:%M:%S %p EST")
    with open(os.path.join(d, "honeypot_events_%s.log" % est.strftime("%Y-%m-%d")), "wb") as f:
        for i in range(events):
            f.write(('{"timestamp": "%s", "src_ip": "127.0.0.1", "target_port": 22, "payload": "line %d"}\r\n'
                     % (stamp, i)).encode())


def received_lines(collector):
    path = os.path.join(collector.out, SENSOR + ".log")
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        return f.read().count(b"\n")


def reference_rate(d, collector, events):
    import ssl
    before = received_lines(collector)
    wire = bytearray()
    for i in range(events):
        body = ('{"timestamp": "15-12-2026 @ 06:00:00 AM EST", "src_ip": "127.0.0.1", "target_port": 22, '
                '"payload": "line %d", "sensor": "%s", "event_id": "ref%d"}' % (i, SENSOR, i))
        m = ("<133>1 2026-12-15T06:00:00-05:00 %s HoneypotVantrel - event - %s" % (SENSOR, body)).encode()
        wire += b"%d %s" % (len(m), m)
    ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.pem"))
    ctx.load_cert_chain(os.path.join(d, "client.pem"), os.path.join(d, "client.key"))
    with ctx.wrap_socket(socket.create_connection(("127.0.0.1", 6514)), server_hostname="127.0.0.1") as s:
        start = time.time()
        s.sendall(bytes(wire))
        wait_for(lambda: received_lines(collector) >= before + events, 300, "the reference messages")
        return events / (time.time() - start)


def decoy_rate(seconds, threads=32):
    done = [0] * threads
    stop = time.time() + seconds

    def worker(k):
        while time.time() < stop:
            try:
                with socket.create_connection(("127.0.0.1", 21), timeout=5) as s:
                    s.recv(64)
                    s.sendall(b"USER bench\r\n")
                    s.shutdown(socket.SHUT_WR)
                    while s.recv(256):
                        pass
                done[k] += 1
            except OSError:
                pass

    ts = [threading.Thread(target=worker, args=(k,)) for k in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return sum(done) / seconds


def main_inside(binary, events, seconds):
    d = tempfile.mkdtemp(prefix="vantrel-bench ")
    make_pki(d)
    collector = Rsyslog(d)
    collector.start()
    progs = []
    try:
        # 1. Throughput.
        prog = Program(binary, forward_settings(d))
        progs.append(prog)
        write_day(prog, events)
        prog.start()
        # From the first message the collector wrote to the last: the program's own start-up
        # (certificate, decoys, the watcher's replay of the same day) is not forwarding.
        wait_for(lambda: received_lines(collector) > 0, 60, "the first message")
        start = time.time()
        wait_for(lambda: received_lines(collector) >= events, 300, "rsyslog to receive the day")
        took = time.time() - start
        # The watcher replays the same day at start; on a busy machine that takes a while.
        prog.stop(timeout=180)
        rate = events / took
        print("forward throughput: %d events in %.2f s = %.0f events/s over TLS (target >= 20000): %s"
              % (events, took, rate, "PASS" if rate >= 20000 else "FAIL"), flush=True)

        # The same number of messages from the simplest sender there is (one TLS connection, one
        # prepared buffer): what this rsyslog on this machine takes at most, the reference.
        ref = reference_rate(d, collector, events)
        print("reference: rsyslog took %.0f events/s from a prepared buffer; the forwarder reached %.0f%% of it"
              % (ref, 100 * rate / ref), flush=True)

        # 2. Decoys with forwarding off, then on.
        off = Program(binary, {})
        progs.append(off)
        off.start()
        rate_off = decoy_rate(seconds)
        off.stop()
        on = Program(binary, forward_settings(d))
        progs.append(on)
        on.start()
        rate_on = decoy_rate(seconds)
        on.stop()
        ratio = rate_on / rate_off if rate_off else 0
        print("decoy rate: %.0f conn/s forwarding off, %.0f conn/s on: %.0f%% (target >= 90%%): %s"
              % (rate_off, rate_on, 100 * ratio, "PASS" if ratio >= 0.9 else "FAIL"), flush=True)
    finally:
        for p in progs:
            p.stop()
            p.cleanup()
        collector.stop()
        shutil.rmtree(d, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--events", type=int, default=100000)
    ap.add_argument("--seconds", type=float, default=10)
    ap.add_argument("--inside", action="store_true")
    a = ap.parse_args()
    if not a.inside:
        if os.geteuid() != 0:
            print("skipped: needs root for its namespace")
            sys.exit(77)
        sys.exit(subprocess.run(["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable,
                                 os.path.abspath(__file__), "--binary", os.path.abspath(a.binary),
                                 "--events", str(a.events), "--seconds", str(a.seconds), "--inside"]).returncode)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    main_inside(a.binary, a.events, a.seconds)


if __name__ == "__main__":
    main()
