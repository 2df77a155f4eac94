#!/usr/bin/env python3
"""The service seam under Wine's service control manager.

The program (--host: HoneypotVantrel.exe with its SSH decoy on 22, or in the core-only
build the stand-in built on the same service code, service_host.cpp, one SSH decoy on 2222)
registers itself with --install-service; `net start` starts it (the SSH banner answers), `sc query` shows it
running, `net stop` ends it cleanly (its "stopped cleanly (exit code 0)" line, state
STOPPED, exit code 0), and --uninstall-service removes it. Runs only inside the network
namespace scripts/test-windows makes (VANTREL_WINE_NETNS=1); elsewhere it reports
"skipped" (exit code 77).
"""
import argparse
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
SSH_BANNER = b"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n"


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def banner(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.settimeout(3)
            got = b""
            while len(got) < len(SSH_BANNER):
                chunk = s.recv(64)
                if not chunk:
                    break
                got += chunk
            return got
    except OSError:
        return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", required=True)
    ap.add_argument("--port", type=int, default=2222)
    ap.add_argument("--wine-run", required=True)
    a = ap.parse_args()
    if not os.environ.get("VANTREL_WINE_NETNS"):
        print("skipped: needs a network namespace of its own (scripts/test-windows as root provides it)")
        sys.exit(SKIP)
    app_dir = tempfile.mkdtemp(prefix="vantrel-service-")
    exe = os.path.join(app_dir, "HoneypotVantrel.exe")
    shutil.copy2(a.host, exe)

    def wine(*args, timeout=120):
        r = subprocess.run([a.wine_run] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=timeout)
        return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

    def state():
        _, out = wine("sc", "query", "HoneypotVantrel")
        for word in ("STOP_PENDING", "START_PENDING", "RUNNING", "STOPPED"):
            if word in out:
                return word, out
        return None, out

    def service_log():
        try:
            return open(os.path.join(app_dir, "service.log"), errors="replace").read()
        except OSError:
            return ""

    # Wine ends its service manager, and the services with it, once no ordinary program of
    # the prefix runs; a command prompt waiting on its input keeps the prefix alive.
    keeper = subprocess.Popen([a.wine_run, "cmd"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    installed = False
    try:
        code, out = wine(exe, "--install-service")
        if code != 0 or "registered" not in out:
            fail("--install-service: exit %r: %s" % (code, out))
        installed = True
        # Registered again over itself: brought up to date, no failure.
        code, out = wine(exe, "--install-service")
        if code != 0 or "up to date" not in out:
            fail("second --install-service: exit %r: %s" % (code, out))
        # Wine's sc has no "qc": the registration as the manager keeps it (Wine keeps no
        # failure actions, so the restart on failure is not seen here).
        code, out = wine("reg", "query", r"HKLM\System\CurrentControlSet\Services\HoneypotVantrel")
        if not re.search(r"\bStart\s+REG_DWORD\s+0x2\b", out) or not re.search(r'HoneypotVantrel\.exe" --service', out):
            fail("registration (automatic start, its command line): %s" % out)

        code, out = wine("net", "start", "HoneypotVantrel")
        if code != 0:
            fail("net start: exit %r: %s" % (code, out))
        end = time.time() + 60
        got = None
        while time.time() < end:
            got = banner(a.port)
            if got == SSH_BANNER:
                break
            time.sleep(0.3)
        if got != SSH_BANNER:
            fail("the service's decoy did not answer: %r; service log:\n%s" % (got, service_log()))
        if state()[0] != "RUNNING":
            fail("sc query while it answers: %s" % state()[1])

        code, out = wine("net", "stop", "HoneypotVantrel")
        end = time.time() + 30
        while time.time() < end and state()[0] != "STOPPED":
            time.sleep(0.3)
        st, out = state()
        if st != "STOPPED":
            fail("not stopped 30 s after net stop: %s" % out)
        if not re.search(r"WIN32_EXIT_CODE\s*:\s*0\b", out) or not re.search(r"SERVICE_EXIT_CODE\s*:\s*0\b", out):
            fail("exit code after net stop: %s" % out)
        if not re.search(r"stopped cleanly \(exit code 0\)\r?\n$", service_log()):
            fail("no clean-exit line; service log:\n%s" % service_log())
        if banner(a.port) is not None:
            fail("the decoy still answers after net stop")

        code, out = wine(exe, "--uninstall-service")
        if code != 0 or "removed" not in out:
            fail("--uninstall-service: exit %r: %s" % (code, out))
        installed = False
        code, out = wine("sc", "query", "HoneypotVantrel")
        if "RUNNING" in out or "STOPPED" in out:
            fail("still registered after --uninstall-service: %s" % out)
        code, out = wine(exe, "--uninstall-service")
        if code != 0 or "not registered" not in out:
            fail("--uninstall-service of nothing: exit %r: %s" % (code, out))
    finally:
        if installed:
            wine("sc", "stop", "HoneypotVantrel")
            wine("sc", "delete", "HoneypotVantrel")
        keeper.stdin.close()
        try:
            keeper.wait(timeout=30)
        except subprocess.TimeoutExpired:
            keeper.kill()
        shutil.rmtree(app_dir, ignore_errors=True)
    print("service under wine: install, net start, banner, net stop (clean, exit 0), uninstall")


if __name__ == "__main__":
    main()
