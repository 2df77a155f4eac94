#!/usr/bin/env python3
"""The setup program under Wine, in a fresh prefix of its own.

scripts/make-release packs an application directory (--exe as HoneypotVantrel.exe, with the
icon) into the zip and HoneypotVantrel-Setup-<version>.exe. Then, as an operator would:
a silent install with the service (/S /SERVICE) puts the program under Program Files with
its Start-menu shortcut and Add/Remove Programs entry and starts the service, whose decoy
answers (--port); a second install over the first (plain /S) keeps the settings and starts
the service it stopped again; a silent uninstall
removes the program, the service, the shortcut and the entry and keeps settings and logs;
/PURGE removes those too.

With the stand-in (tests/windows/service_host.cpp: the service seam with one SSH decoy on
2222) this runs in the core-only build; with the real HoneypotVantrel.exe the decoy is the
SSH one on 22. Runs only inside the network namespace scripts/test-windows makes
(VANTREL_WINE_NETNS=1); elsewhere it reports "skipped" (exit code 77).
"""
import argparse
import glob
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
SSH_BANNER = b"SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n"
HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
UNINSTALL_KEY = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\HoneypotVantrel"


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


def wait_for(pred, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.3)
    fail("timed out after %.0f s waiting for %s" % (timeout, what))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--wine-run", required=True)
    a = ap.parse_args()
    if not os.environ.get("VANTREL_WINE_NETNS"):
        print("skipped: needs a network namespace of its own (scripts/test-windows as root provides it)")
        sys.exit(SKIP)
    if not shutil.which("makensis"):
        print("skipped: makensis is missing (Debian package nsis)")
        sys.exit(SKIP)

    work = tempfile.mkdtemp(prefix="vantrel-setup-")
    env = dict(os.environ)
    env["WINEPREFIX"] = os.path.join(work, "prefix")
    keeper = None
    try:
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "resources"))
        shutil.copy2(a.exe, os.path.join(app, "HoneypotVantrel.exe"))
        shutil.copy2(os.path.join(HERE, "src", "app", "resources", "icon.ico"), os.path.join(app, "resources"))
        out = os.path.join(work, "out")
        r = subprocess.run([os.path.join(HERE, "scripts", "make-release"), "--from", app, "--out", out],
                           capture_output=True, text=True)
        if r.returncode != 0:
            fail("make-release: %s%s" % (r.stdout, r.stderr))
        if "unsigned" not in r.stderr:
            fail("make-release did not say the release is unsigned: %r" % r.stderr)
        setups = glob.glob(os.path.join(out, "HoneypotVantrel-Setup-*.exe"))
        if len(setups) != 1 or not os.path.isfile(os.path.join(out, "HoneypotVantrel_Deployment.zip")):
            fail("release files: %r" % os.listdir(out))
        setup = setups[0]

        def wine(*args, timeout=180):
            r = subprocess.run([a.wine_run] + list(args), env=env, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
            return r.returncode, (r.stdout + r.stderr).decode(errors="replace")

        wine("cmd", "/c", "exit", "0")  # the fresh prefix
        # Wine ends its service manager, and the services with it, once no ordinary program
        # of the prefix runs; a command prompt waiting on its input keeps the prefix alive.
        keeper = subprocess.Popen([a.wine_run, "cmd"], env=env, stdin=subprocess.PIPE,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        drive_c = os.path.join(env["WINEPREFIX"], "drive_c")
        target = os.path.join(drive_c, "Program Files", "Honeypot Vantrel")
        shortcut = os.path.join(drive_c, "ProgramData", "Microsoft", "Windows", "Start Menu", "Programs",
                                "Honeypot Vantrel", "Honeypot Vantrel.lnk")
        settings = os.path.join(target, "honeypot_config.json")
        day_log = os.path.join(target, "Log HoneyPot", "honeypot_events_2026-01-02.log")

        def install(first, *switches):
            code, said = wine(setup, "/S", *switches)
            if code != 0:
                fail("silent install: exit %r: %s" % (code, said))
            for f in ("HoneypotVantrel.exe", os.path.join("resources", "icon.ico"), "Uninstall.exe"):
                if not os.path.isfile(os.path.join(target, f)):
                    fail("not installed: %s (Program Files holds %r)" % (f, os.listdir(os.path.dirname(target))))
            if not os.path.isfile(shortcut):
                fail("no Start-menu shortcut")
            code, said = wine("reg", "query", UNINSTALL_KEY)
            if "UninstallString" not in said or "Honeypot Vantrel" not in said:
                fail("no Add/Remove Programs entry: %s" % said)
            got = wait_for(lambda: banner(a.port) == SSH_BANNER, 90,
                           "the installed service's decoy on %d (%s install)" % (a.port, "first" if first else "second"))
            return got

        install(True, "/SERVICE")
        # The operator's own files beside the program.
        with open(settings, "w") as f:
            f.write('{"web_user": "soc"}')
        os.makedirs(os.path.dirname(day_log), exist_ok=True)
        with open(day_log, "w") as f:
            f.write("{}\r\n")

        # A second install over the first (an update, without /SERVICE): the settings are the
        # operator's, and the service it stopped to replace the program runs again.
        install(False)
        if open(settings).read() != '{"web_user": "soc"}':
            fail("the second install changed the settings")

        # Silent uninstall: the uninstaller runs from a copy of itself and returns at once.
        code, said = wine(os.path.join(target, "Uninstall.exe"), "/S")
        wait_for(lambda: not os.path.exists(os.path.join(target, "Uninstall.exe")), 90, "the uninstaller to finish")
        time.sleep(1)
        for f in ("HoneypotVantrel.exe", "resources"):
            if os.path.exists(os.path.join(target, f)):
                fail("left after uninstall: %s" % f)
        if os.path.exists(shortcut):
            fail("the Start-menu shortcut is left after uninstall")
        code, said = wine("reg", "query", UNINSTALL_KEY)
        if "UninstallString" in said:
            fail("the Add/Remove Programs entry is left: %s" % said)
        code, said = wine("sc", "query", "HoneypotVantrel")
        if "RUNNING" in said or "STOPPED" in said:
            fail("the service is left after uninstall: %s" % said)
        if banner(a.port) is not None:
            fail("a decoy still answers after uninstall")
        if not os.path.isfile(settings) or not os.path.isfile(day_log):
            fail("uninstall removed the settings or the logs: %r" % os.listdir(target))

        # /PURGE takes the settings, keys and logs with it.
        install(True, "/SERVICE")
        code, said = wine(os.path.join(target, "Uninstall.exe"), "/S", "/PURGE")
        wait_for(lambda: not os.path.exists(target), 90, "the purging uninstaller to remove the folder")
    finally:
        if keeper is not None:
            keeper.stdin.close()
            try:
                keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                keeper.kill()
        subprocess.run(["wineserver", "-k"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)
    print("setup under wine: silent install with the service, decoy answers, reinstall keeps settings, "
          "silent uninstall keeps data, /PURGE removes it")


if __name__ == "__main__":
    main()
