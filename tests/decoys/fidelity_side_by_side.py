#!/usr/bin/env python3
"""The SSH and HTTPS decoys of one persona beside the real servers they claim to be.

Re-runs itself inside `unshare --net --fork`, brings loopback up, starts Debian's sshd and
apache2 (default-ssl site) with configurations and keys of their own in a temporary
directory, and the decoys of the persona through decoys_persona_probe. Then ssh-audit,
nmap (-sV, ssh2-enum-algos) and a fixed TLS ClientHello (JA3S) look at both. The SSH lists
must be equal except for the algorithms libssh does not implement; the table of every
probe is printed, and written to --table when given. Exit code 77 means "skipped".
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import socket
import ssl
import struct
import subprocess
import sys
import tempfile
import time

SKIP = 77
SSHD = "/usr/sbin/sshd"
APACHE = "/usr/sbin/apache2"
REAL_SSH, DECOY_SSH, REAL_TLS, DECOY_TLS = 2200, 22, 443, 8443
# What OpenSSH offers and libssh 0.10 cannot do; the decoy leaves them out.
LIBSSH_LACKS = {
    "sntrup761x25519-sha512", "sntrup761x25519-sha512@openssh.com",
    "umac-64-etm@openssh.com", "umac-128-etm@openssh.com", "umac-64@openssh.com", "umac-128@openssh.com",
}


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def wait_port(port, timeout=10.0):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return True
        except OSError:
            time.sleep(0.05)
    fail(f"nothing listens on {port}")


def start_sshd(tmp):
    keys = []
    for kind in ("rsa", "ecdsa", "ed25519"):
        path = os.path.join(tmp, f"ssh_host_{kind}_key")
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path], check=True)
        keys.append(path)
    config = os.path.join(tmp, "sshd_config")
    with open(config, "w") as f:
        f.write(f"Port {REAL_SSH}\nListenAddress 127.0.0.1\nUsePAM no\nPidFile {tmp}/sshd.pid\n")
        f.writelines(f"HostKey {k}\n" for k in keys)
    os.makedirs("/run/sshd", exist_ok=True)
    proc = subprocess.Popen([SSHD, "-D", "-f", config], stderr=subprocess.DEVNULL)
    wait_port(REAL_SSH)
    return proc


def start_apache(tmp):
    """Debian's default modules and conf-enabled (security.conf: ServerSignature On), mod_ssl
    with its shipped ssl.conf, the default-ssl site, and Basic authentication on one path."""
    if not os.path.exists("/etc/ssl/certs/ssl-cert-snakeoil.pem"):
        subprocess.run(["make-ssl-cert", "generate-default-snakeoil"], check=True)
    config = os.path.join(tmp, "apache2.conf")
    with open(config, "w") as f:
        f.write(f"""ServerRoot /etc/apache2
ServerName localhost
Define APACHE_LOG_DIR {tmp}
PidFile {tmp}/apache2.pid
Mutex file:{tmp} default
DefaultRuntimeDir {tmp}
User www-data
Group www-data
ErrorLog {tmp}/apache_error.log
IncludeOptional mods-enabled/*.load
IncludeOptional mods-enabled/*.conf
Include mods-available/socache_shmcb.load
Include mods-available/ssl.load
Include mods-available/ssl.conf
IncludeOptional conf-enabled/*.conf
Listen {REAL_TLS}
Include sites-available/default-ssl.conf
<Location /manager/html>
    AuthType Basic
    AuthName "Restricted Area"
    AuthUserFile {tmp}/htpasswd
    Require valid-user
</Location>
""")
    open(os.path.join(tmp, "htpasswd"), "w").close()
    subprocess.run([APACHE, "-f", config, "-k", "start"], check=True)
    wait_port(REAL_TLS)
    return config


def ssh_audit(port):
    out = subprocess.run(["ssh-audit", "-j", "-p", str(port), "127.0.0.1"], capture_output=True, text=True,
                         timeout=120).stdout
    data = json.loads(out)
    names = lambda items: [i["algorithm"] if isinstance(i, dict) else i for i in items]
    return {"banner": data["banner"]["raw"], "kex": names(data["kex"]), "key": names(data["key"]),
            "enc": names(data["enc"]), "mac": names(data["mac"]), "compression": names(data["compression"])}


def offer_nothing_in_common(port, together):
    """A client offering only diffie-hellman-group1-sha1 (as nmap's ssh2-enum-algos does):
    its version line and KEXINIT in one write or apart. OpenSSH sends its own KEXINIT, reads
    the client's and closes; what comes back, and how the connection ends, is returned."""
    def name_list(text):
        return struct.pack(">I", len(text)) + text.encode()
    payload = bytes([20]) + os.urandom(16) + b"".join(name_list(x) for x in (
        "diffie-hellman-group1-sha1", "ssh-rsa", "aes128-cbc", "aes128-cbc", "hmac-sha1", "hmac-sha1",
        "none", "none", "", "")) + b"\0\0\0\0\0"
    padding = 8 - (len(payload) + 5) % 8
    padding += 8 if padding < 4 else 0
    packet = struct.pack(">IB", len(payload) + padding + 1, padding) + payload + bytes(padding)
    hello = b"SSH-2.0-Probe\r\n"
    data, end = b"", "close"
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        if together:
            s.sendall(hello + packet)
        else:
            s.sendall(hello)
            time.sleep(0.2)
            s.sendall(packet)
        try:
            while chunk := s.recv(65536):
                data += chunk
        except ConnectionResetError:
            end = "reset"
        except socket.timeout:
            end = "still open"
    line, _, rest = data.partition(b"\n")
    if len(rest) < 6 or rest[5] != 20:
        return f"no KEXINIT, then {end}"
    at, lists = 6 + 16, []
    for _ in range(10):
        size = struct.unpack(">I", rest[at:at + 4])[0]
        lists.append(rest[at + 4:at + 4 + size].decode())
        at += 4 + size
    kex = [k for k in lists[0].split(",") if k not in LIBSSH_LACKS]
    tail = rest[4 + struct.unpack(">I", rest[:4])[0]:]
    return f"KEXINIT ({len(kex)} key exchanges), {len(tail)} bytes after it, then {end}"


def nmap_ssh(port):
    """nmap -sV with ssh2-enum-algos: the script offers only diffie-hellman-group1-sha1 and
    lists what the server's KEXINIT offered before it closed."""
    return nmap_ssh_once(port)


def nmap_ssh_once(port):
    out = subprocess.run(["nmap", "-Pn", "-sV", "-p", str(port), "--script", "ssh2-enum-algos", "127.0.0.1"],
                         capture_output=True, text=True, timeout=120).stdout
    version = re.search(rf"^{port}/tcp\s+open\s+\S+\s+(.*)$", out, re.M)
    sections, current = {}, None
    for line in out.splitlines():
        m = re.match(r"^\|\s+(\w+_algorithms): \(\d+\)", line)
        if m:
            current = sections.setdefault(m.group(1), [])
        elif current is not None and re.match(r"^\|_?\s{5,}\S", line):
            current.append(line.split()[-1])
        else:
            current = None if not line.startswith("|") else current
    return {"version": version.group(1).strip() if version else "", **sections}


def client_hello(maximum):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
    ctx.maximum_version = maximum
    obj = ctx.wrap_bio(ssl.MemoryBIO(), out := ssl.MemoryBIO(), server_hostname="localhost")
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return out.read()


def ja3s(port, hello):
    """JA3S of the ServerHello answering `hello`: version,cipher,extensions."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(hello)
        data = b""
        while len(data) < 9 or len(data) < 9 + int.from_bytes(data[6:9], "big"):
            chunk = s.recv(65536)
            if not chunk:
                return "no answer"
            data += chunk
    if data[0] != 22 or data[5] != 2:
        return "alert" if data[0] == 21 else "not a ServerHello"
    body = data[9:9 + int.from_bytes(data[6:9], "big")]
    version = int.from_bytes(body[0:2], "big")
    at = 2 + 32
    at += 1 + body[at]
    cipher = int.from_bytes(body[at:at + 2], "big")
    at += 3
    extensions = []
    if at + 2 <= len(body):
        end = at + 2 + int.from_bytes(body[at:at + 2], "big")
        at += 2
        while at + 4 <= end:
            extensions.append(int.from_bytes(body[at:at + 2], "big"))
            at += 4 + int.from_bytes(body[at + 2:at + 4], "big")
    text = f"{version},{cipher},{'-'.join(map(str, extensions))}"
    return f"{text} ({hashlib.md5(text.encode()).hexdigest()})"


def tls_versions(port):
    accepted = []
    for name, version in (("1.0", ssl.TLSVersion.TLSv1), ("1.1", ssl.TLSVersion.TLSv1_1),
                          ("1.2", ssl.TLSVersion.TLSv1_2), ("1.3", ssl.TLSVersion.TLSv1_3)):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname, ctx.verify_mode = False, ssl.CERT_NONE
        ctx.set_ciphers("ALL:@SECLEVEL=0")
        ctx.minimum_version = ctx.maximum_version = version
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
                with ctx.wrap_socket(s, server_hostname="localhost"):
                    accepted.append(name)
        except (ssl.SSLError, OSError):
            pass
    return " ".join(accepted)


def certificate_shape(port):
    pem = ssl.get_server_certificate(("127.0.0.1", port))
    text = subprocess.run(["openssl", "x509", "-noout", "-text"], input=pem, capture_output=True, text=True).stdout
    dates = subprocess.run(["openssl", "x509", "-noout", "-startdate", "-enddate", "-serial", "-subject", "-issuer",
                            "-nameopt", "RFC2253"], input=pem, capture_output=True, text=True).stdout
    subject = re.search(r"^subject=(.*)$", dates, re.M).group(1)
    issuer = re.search(r"^issuer=(.*)$", dates, re.M).group(1)
    host = socket.gethostname().lower()
    start = time.mktime(time.strptime(re.search(r"notBefore=(.*) GMT", dates).group(1), "%b %d %H:%M:%S %Y"))
    end = time.mktime(time.strptime(re.search(r"notAfter=(.*) GMT", dates).group(1), "%b %d %H:%M:%S %Y"))
    serial = re.search(r"serial=(\w+)", dates).group(1)
    extensions = re.findall(r"^\s+X509v3 ([A-Za-z ]+):", text, re.M)
    extensions = [e for e in extensions if e != "extensions"]
    return {
        "subject": subject.replace(host, "<host>"),
        "issuer is the subject": str(subject == issuer),
        "key": re.search(r"Public-Key: \((\d+) bit\)", text).group(1) + " bit",
        "signature": re.search(r"Signature Algorithm: (\S+)", text).group(1),
        "lifetime days": str(round((end - start) / 86400)),
        "serial bytes": str(len(serial) // 2),
        "extensions": ", ".join(extensions),
    }


def error_page(port, path):
    """Status line, Content-Type, Content-Length and body of an error answer over TLS. The Host
    header names the real server's port, so both footers must name the same one."""
    context = ssl.create_default_context()
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
        with context.wrap_socket(raw, server_hostname="localhost") as s:
            s.sendall(f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{REAL_TLS}\r\nConnection: close\r\n\r\n".encode())
            data = b""
            while True:
                try:
                    chunk = s.recv(65536)
                except (ssl.SSLError, OSError):
                    break
                if not chunk:
                    break
                data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    fields = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        fields[name.strip().lower()] = value.strip()
    return {"status": lines[0], "content-type": fields.get("content-type", ""),
            "content-length": fields.get("content-length", ""), "body": body.decode("latin-1")}


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    tmp = tempfile.mkdtemp(prefix="vantrel-fidelity-")
    app = os.path.join(tmp, "app")
    os.makedirs(app)
    sshd = apache = probe = None
    rows, failures = [], []

    def row(probe_name, real, decoy, lacking=frozenset(), must_match=True, why=""):
        expected = [x for x in real if x not in lacking] if isinstance(real, list) else real
        same = expected == decoy
        if not same and must_match:
            failures.append(probe_name)
        shown = lambda v: ",".join(v) if isinstance(v, list) else str(v)
        dropped = sorted(set(real) & set(lacking)) if isinstance(real, list) else []
        note = why or (("libssh lacks " + ", ".join(dropped)) if dropped and same else "")
        rows.append((probe_name, "yes" if same else "NO", shown(real), shown(decoy), note))

    try:
        sshd = start_sshd(tmp)
        apache = start_apache(tmp)
        probe = subprocess.Popen([args.probe, args.persona, app, str(DECOY_SSH), str(DECOY_TLS)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        if probe.stdout.readline().strip() != "ready":
            fail("the decoys did not start")

        real, decoy = ssh_audit(REAL_SSH), ssh_audit(DECOY_SSH)
        row("ssh-audit banner", real["banner"], decoy["banner"])
        strict = "kex-strict-s-v00@openssh.com"
        row("ssh-audit kex", real["kex"], decoy["kex"], LIBSSH_LACKS)
        row("ssh-audit host keys", real["key"], decoy["key"])
        row("ssh-audit ciphers", real["enc"], decoy["enc"])
        row("ssh-audit MACs", real["mac"], decoy["mac"], LIBSSH_LACKS)
        row("ssh-audit compression", real["compression"], decoy["compression"])
        for listing in (real, decoy):
            if any(not name for key in ("kex", "key", "enc", "mac", "compression") for name in listing[key]):
                failures.append("an empty algorithm name")
        if strict in real["kex"] and strict not in decoy["kex"]:
            failures.append("kex-strict missing")

        for together in (True, False):
            row("offer with nothing in common, " + ("one write" if together else "version line first"),
                offer_nothing_in_common(REAL_SSH, together), offer_nothing_in_common(DECOY_SSH, together))

        real_n, decoy_n = nmap_ssh(REAL_SSH), nmap_ssh(DECOY_SSH)
        row("nmap -sV version", real_n["version"], decoy_n["version"])
        for section in ("kex_algorithms", "server_host_key_algorithms", "encryption_algorithms", "mac_algorithms",
                        "compression_algorithms"):
            row("nmap ssh2-enum-algos " + section, real_n.get(section, []), decoy_n.get(section, []), LIBSSH_LACKS)

        for name, maximum in (("TLS 1.2 ClientHello", ssl.TLSVersion.TLSv1_2),
                              ("TLS 1.3 ClientHello", ssl.TLSVersion.TLSv1_3)):
            hello = client_hello(maximum)
            row("JA3S, " + name, ja3s(REAL_TLS, hello), ja3s(DECOY_TLS, hello))
        row("TLS versions accepted", tls_versions(REAL_TLS), tls_versions(DECOY_TLS))
        real_c, decoy_c = certificate_shape(REAL_TLS), certificate_shape(DECOY_TLS)
        for key in real_c:
            row("certificate " + key, real_c[key], decoy_c[key], must_match=key != "lifetime days",
                why="backdated by a random 30 to 330 days" if key == "lifetime days" else "")
        for name, path in (("404 page", "/nothing-here"), ("401 page", "/manager/html")):
            real_e, decoy_e = error_page(REAL_TLS, path), error_page(DECOY_TLS, path)
            for key in real_e:
                # The body on one line of the table.
                shown = json.dumps if key == "body" else str
                row(name + " " + key, shown(real_e[key]), shown(decoy_e[key]))
    finally:
        if probe:
            probe.stdin.close()
            probe.wait(timeout=30)
        if apache:
            subprocess.run([APACHE, "-f", apache, "-k", "stop"], stderr=subprocess.DEVNULL)
        if sshd:
            sshd.terminate()
            sshd.wait(timeout=10)

    # Every SSH connection of the decoy was recorded with the client's HASSH.
    hasshes = []
    for name in sorted(os.listdir(os.path.join(app, "Log HoneyPot"))):
        with open(os.path.join(app, "Log HoneyPot", name), encoding="utf-8") as f:
            for line in f:
                event = json.loads(line)
                if event.get("protocol") == "ssh" and "hassh" in event:
                    hasshes.append(event)
    if not hasshes:
        failures.append("no ssh event with hassh")
    for event in hasshes:
        if hashlib.md5(event["hassh_algorithms"].encode()).hexdigest() != event["hassh"]:
            failures.append("hassh is not the MD5 of hassh_algorithms")
            break
    rows.append(("decoy events with hassh", "yes" if hasshes else "NO", "", str(len(hasshes)), ""))

    table = ["| probe | same | real (Debian 12 sshd / apache2) | decoy (" + args.persona + ") | note |",
             "|---|---|---|---|---|"]
    table += ["| " + " | ".join(cell.replace("|", "\\|") for cell in r) + " |" for r in rows]
    print("\n".join(table))
    if args.table:
        with open(args.table, "w") as f:
            f.write("\n".join(table) + "\n")
    shutil.rmtree(tmp, ignore_errors=True)
    if failures:
        fail("differences: " + "; ".join(failures))
    print("PASS")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--persona", default="debian-12")
    parser.add_argument("--table")
    parser.add_argument("--inside", action="store_true")
    args = parser.parse_args()
    if args.inside:
        inside(args)
        return
    if os.geteuid() != 0:
        print("skipped: needs root for the network namespace")
        sys.exit(SKIP)
    for tool in (SSHD, APACHE, shutil.which("ssh-audit"), shutil.which("nmap")):
        if not tool or not os.path.exists(tool):
            print(f"skipped: {tool or 'ssh-audit/nmap'} is not installed (scripts/bootstrap)")
            sys.exit(SKIP)
    command = ["unshare", "--net", "--fork", sys.executable, os.path.abspath(__file__), "--inside",
               "--probe", args.probe, "--persona", args.persona]
    if args.table:
        command += ["--table", os.path.abspath(args.table)]
    sys.exit(subprocess.run(command, timeout=280).returncode)


if __name__ == "__main__":
    main()
