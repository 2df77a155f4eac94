#!/usr/bin/env python3
"""The Windows program's SSH decoy, under Wine, against Debian's own ssh client.

HoneypotVantrel.exe (--exe) runs headless from a fresh application directory in interactive
mode with the Windows persona, or only the decoys of that persona do (--probe, the
decoys_persona_probe of the Windows build, for builds without the console). From outside, as
Linux processes: `ssh-keyscan` reads the host
keys, and OpenSSH's `ssh` driven by `sshpass` tries one password from an outside-looking
address (127.0.0.2). The decoy must speak the persona's version line, finish the key
exchange with the real client, refuse the login as a server does, and leave one event line
with the client's version, its HASSH and the login tried. Ends with taskkill, or the probe's
standard input closed (exit 0).

Runs only inside the network namespace and display that scripts/test-windows makes, and only
with ssh, sshpass and ssh-keyscan on the machine; elsewhere it reports "skipped" (77).
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
OUTSIDE = "127.0.0.2"
VERSION = b"SSH-2.0-OpenSSH_for_Windows_7.7\r\n"
PASSWORD = "Winter2026!"


PROGRAM_LOG = []


def fail(msg):
    print("FAIL: " + msg, flush=True)
    for path in PROGRAM_LOG:
        if os.path.exists(path):
            print("the program said:\n" + open(path, errors="replace").read()[-3000:], flush=True)
    sys.exit(1)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def events(app_dir):
    out = []
    logs = os.path.join(app_dir, "Log HoneyPot")
    for name in sorted(os.listdir(logs)) if os.path.isdir(logs) else []:
        with open(os.path.join(logs, name), "rb") as f:
            out += [json.loads(l) for l in f.read().split(b"\r\n") if OUTSIDE.encode() in l]
    return out


def run(exe, probe, wine_run):
    app_dir = tempfile.mkdtemp(prefix="vantrel wine ssh ")
    proc = None
    try:
        log = open(os.path.join(app_dir, "program.log"), "wb", buffering=0)
        PROGRAM_LOG[:] = [log.name]
        if probe:
            proc = subprocess.Popen([wine_run, probe, "windows-server-2019", app_dir, "22"], cwd=app_dir,
                                    stdin=subprocess.PIPE, stdout=log, stderr=log)
        else:
            shutil.copy2(exe, os.path.join(app_dir, "HoneypotVantrel.exe"))
            with open(os.path.join(app_dir, "honeypot_config.json"), "w") as f:
                # No firewall and no outside lookups: the decoy alone is under test.
                json.dump({"decoy_mode": "interactive", "persona": "windows-server-2019", "web_user": "soc",
                           "web_pass": "s3cret:pass", "geo_api_base": "http://127.0.0.1:9",
                           "never_block": [OUTSIDE]}, f)
            proc = subprocess.Popen([wine_run, os.path.join(app_dir, "HoneypotVantrel.exe"), "-platform",
                                     "offscreen"], cwd=app_dir, stdin=subprocess.DEVNULL, stdout=log, stderr=log)
        end = time.time() + 150
        while proc.poll() is None and not port_open(22):
            if time.time() > end:
                log.flush()
                fail("timed out waiting for port 22; the program said:\n%s" %
                     open(log.name, errors="replace").read()[-3000:])
            time.sleep(0.2)
        if proc.poll() is not None:
            fail("the program ended at start with exit code %r:\n%s" % (proc.returncode,
                                                                      open(log.name, errors="replace").read()[-2000:]))

        with socket.create_connection(("127.0.0.1", 22), timeout=10) as s:
            got = b""
            while not got.endswith(b"\n") and len(got) < 256:
                chunk = s.recv(256)
                if not chunk:
                    break
                got += chunk
        if got != VERSION:
            fail("version line: %r, wanted %r" % (got, VERSION))

        scan = subprocess.run(["ssh-keyscan", "-T", "20", "-p", "22", "127.0.0.1"], capture_output=True, text=True,
                              timeout=60)
        types = sorted({line.split()[1] for line in scan.stdout.splitlines() if line and not line.startswith("#")})
        if not types or not all(t.startswith(("ssh-", "ecdsa-", "rsa-")) for t in types):
            fail("ssh-keyscan found no host keys: %r %r" % (scan.stdout, scan.stderr))

        ssh = subprocess.run(["sshpass", "-p", PASSWORD, "ssh", "-b", OUTSIDE, "-p", "22",
                              "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                              "-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no",
                              "-o", "NumberOfPasswordPrompts=1", "-o", "ConnectTimeout=30",
                              "administrator@127.0.0.1", "true"], capture_output=True, text=True, timeout=90)
        if ssh.returncode == 0:
            fail("the decoy let the login in")
        if "Permission denied" not in ssh.stderr:
            fail("ssh did not reach the password step: %r" % ssh.stderr)

        end = time.time() + 20
        with_login = []
        while time.time() < end and not with_login:
            with_login = [e for e in events(app_dir) if e.get("logins")]
            time.sleep(0.3)
        if not with_login:
            fail("no event line with the login: %r" % events(app_dir))
        ev = with_login[0]
        if ev["logins"] != [{"user": "administrator", "password": PASSWORD}]:
            fail("logins: %r" % ev["logins"])
        if not ev.get("client", "").startswith("SSH-2.0-OpenSSH_") or len(ev.get("hassh", "")) != 32:
            fail("client or hassh: %r" % ev)

        if probe:
            proc.stdin.close()
        else:
            subprocess.run([wine_run, "taskkill", "/IM", "HoneypotVantrel.exe"], timeout=60,
                           stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            fail("the program did not end within 30 s of being asked to")
        if code != 0:
            fail("exit code %r at the end" % code)
        proc = None
    finally:
        if proc is not None and proc.poll() is None:
            subprocess.run([wine_run, "taskkill", "/F", "/IM", os.path.basename(probe or "HoneypotVantrel.exe")],
                           timeout=60, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                proc.kill()
        shutil.rmtree(app_dir, ignore_errors=True)
    print("SSH decoy under wine: persona version line, host keys, real ssh refused, login and HASSH recorded")


def main():
    ap = argparse.ArgumentParser()
    which = ap.add_mutually_exclusive_group(required=True)
    which.add_argument("--exe")
    which.add_argument("--probe")
    ap.add_argument("--wine-run", required=True)
    a = ap.parse_args()
    if not os.environ.get("VANTREL_WINE_NETNS"):
        print("skipped: needs a network namespace of its own (scripts/test-windows as root provides it)")
        sys.exit(SKIP)
    if a.exe and not os.environ.get("DISPLAY"):
        # The whole program's hidden window that takes taskkill's close request needs one.
        print("skipped: needs a display for Wine (scripts/test-windows starts Xvfb)")
        sys.exit(SKIP)
    for tool in ("ssh", "sshpass", "ssh-keyscan"):
        if not shutil.which(tool):
            print("skipped: %s is missing (scripts/bootstrap installs it)" % tool)
            sys.exit(SKIP)
    run(a.exe, a.probe, a.wine_run)


if __name__ == "__main__":
    main()
