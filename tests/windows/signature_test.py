#!/usr/bin/env python3
"""Authenticode signing of a Windows release (scripts/make-release --sign).

A CA and a code-signing certificate are made with openssl; the release of an application
directory (--exe as HoneypotVantrel.exe) is signed with a password-protected PKCS#12 file
whose password comes from VANTREL_SIGN_PASSWORD. `osslsigncode verify -CAfile` must accept
the executable inside the zip and the setup program, the source directory's executable
must stay unsigned, and a wrong password must fail the release without showing itself.
Runs on the Linux side (openssl, osslsigncode, makensis); skipped (77) when one is missing.
"""
import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import zipfile

SKIP = 77
HERE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PASSWORD = "s3cret pass$word"


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def run(*args, **kw):
    return subprocess.run(list(args), capture_output=True, text=True, **kw)


def make_pki(d):
    steps = [
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days",
         "30", "-subj", "/CN=Vantrel Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
         "keyUsage=critical,keyCertSign,cRLSign"],
        ["openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "sign.key", "-out", "sign.csr", "-subj",
         "/CN=Vantrel Test Signer"],
        ["openssl", "x509", "-req", "-in", "sign.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
         "-out", "sign.pem", "-days", "30", "-extfile", "ext.cnf"],
        ["openssl", "pkcs12", "-export", "-out", "sign.pfx", "-inkey", "sign.key", "-in", "sign.pem", "-certfile",
         "ca.pem", "-passout", "env:PFX_PASS"],
    ]
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n")
    for s in steps:
        r = run(*s, cwd=d, env=dict(os.environ, PFX_PASS=PASSWORD))
        if r.returncode != 0:
            fail("%s: %s" % (" ".join(s[:3]), r.stderr))
    return os.path.join(d, "ca.pem"), os.path.join(d, "sign.pfx")


def verify(ca, exe):
    r = run("osslsigncode", "verify", "-CAfile", ca, "-in", exe)
    return r.returncode == 0 and "Succeeded" in r.stdout, r.stdout + r.stderr


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--exe", required=True)
    a = ap.parse_args()
    for tool in ("openssl", "osslsigncode", "makensis"):
        if not shutil.which(tool):
            print("skipped: %s is missing (scripts/bootstrap installs it)" % tool)
            sys.exit(SKIP)
    work = tempfile.mkdtemp(prefix="vantrel-sign-")
    try:
        ca, pfx = make_pki(work)
        app = os.path.join(work, "app")
        os.makedirs(os.path.join(app, "resources"))
        shutil.copy2(a.exe, os.path.join(app, "HoneypotVantrel.exe"))
        shutil.copy2(os.path.join(HERE, "src", "app", "resources", "icon.ico"), os.path.join(app, "resources"))
        release = os.path.join(HERE, "scripts", "make-release")

        out = os.path.join(work, "out")
        r = run(release, "--from", app, "--out", out, "--sign", pfx, env=dict(os.environ, VANTREL_SIGN_PASSWORD=PASSWORD))
        if r.returncode != 0:
            fail("signed release: %s%s" % (r.stdout, r.stderr))
        if "unsigned" in r.stdout + r.stderr:
            fail("a signed release called itself unsigned: %s%s" % (r.stdout, r.stderr))
        with zipfile.ZipFile(os.path.join(out, "HoneypotVantrel_Deployment.zip")) as z:
            z.extract("HoneypotVantrel.exe", os.path.join(work, "unpacked"))
        setup = glob.glob(os.path.join(out, "HoneypotVantrel-Setup-*.exe"))
        if len(setup) != 1:
            fail("no setup program: %r" % os.listdir(out))
        for exe in (os.path.join(work, "unpacked", "HoneypotVantrel.exe"), setup[0]):
            ok, said = verify(ca, exe)
            if not ok:
                fail("%s does not verify:\n%s" % (os.path.basename(exe), said))
        # Another CA does not vouch for it: the verification is real.
        os.makedirs(os.path.join(work, "other"))
        other_ca, _ = make_pki(os.path.join(work, "other"))
        ok, said = verify(other_ca, setup[0])
        if ok:
            fail("the setup program verified against a CA that did not sign it")
        ok, _ = verify(ca, os.path.join(app, "HoneypotVantrel.exe"))
        if ok:
            fail("the source directory's executable was signed in place")

        bad = os.path.join(work, "bad")
        r = run(release, "--from", app, "--out", bad, "--sign", pfx,
                env=dict(os.environ, VANTREL_SIGN_PASSWORD="wrong " + PASSWORD))
        if r.returncode == 0:
            fail("a wrong password made a release")
        if PASSWORD in r.stdout + r.stderr:
            fail("the release printed the password")
        if "signing" not in r.stderr:
            fail("the failure does not say what failed: %r" % r.stderr)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("signature: zip's executable and setup program verify; another CA refuses; wrong password fails quietly")


if __name__ == "__main__":
    main()
