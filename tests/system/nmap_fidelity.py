#!/usr/bin/env python3
"""nmap's service detection against the interactive decoys, and against the real daemons.

Re-runs itself inside `unshare --net --pid --fork --mount-proc`, brings loopback up,
starts the program with `decoy_mode: interactive` and runs
`nmap -sV --version-intensity 7` on the ports whose conversations imitate a known daemon.
Each port must be named with the service (and product, where nmap gives one) expected,
never with nmap's "?" guess. Then, where Debian ships the real daemon (telnetd, Redis,
PostgreSQL, memcached), the same nmap runs against it on the same port, and against the
conversations with Debian 12's identities (`--identity-server`), whose lines should be the
real daemon's (a difference is reported). Every line is printed side by side (`--table FILE`
writes a Markdown table).
Exit code 77 means "skipped".
"""
import argparse
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

SKIP = 77
PORTS = [23, 1433, 5432, 6379, 9200, 11211, 27017]
# port -> (service, product or None): what nmap must say of the decoy.
EXPECTED = {
    23: ("telnet", None),
    1433: ("ms-sql-s", "Microsoft SQL Server 2019"),
    5432: ("postgresql", "PostgreSQL DB"),
    6379: ("redis", "Redis key-value store"),
    9200: ("http", "Elasticsearch REST API"),
    11211: ("memcached", "Memcached"),
    27017: ("mongodb", "MongoDB"),
}
NMAP = ["nmap", "-sV", "--version-intensity", "7", "-Pn", "-n", "--max-retries", "1", "-T4"]


def fail(msg):
    print("FAIL: " + msg, flush=True)
    sys.exit(1)


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


def wait_ports(ports, timeout, what):
    end = time.time() + timeout
    while time.time() < end:
        if all(port_open(p) for p in ports):
            return
        time.sleep(0.1)
    fail("timed out waiting for " + what)


def nmap_lines(ports):
    """{port: (service, version text)} from nmap's port table, and nmap's own lines."""
    cmd = NMAP + ["-p", ",".join(str(p) for p in ports), "127.0.0.1"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=600).stdout
    found = {}
    lines = []
    for line in out.splitlines():
        m = re.match(r"^(\d+)/tcp\s+(\S+)\s+(\S+)\s*(.*)$", line)
        if m and int(m.group(1)) in ports:
            found[int(m.group(1))] = (m.group(3), m.group(4).strip())
            lines.append(line)
    return found, lines


# --- the program -------------------------------------------------------------------------

def decoy_lines(binary):
    app = tempfile.mkdtemp(prefix="vantrel-nmap ")
    exe = os.path.join(app, "HoneypotVantrel")
    shutil.copy2(binary, exe)
    res = os.path.join(os.path.dirname(binary), "resources")
    if os.path.isdir(res):
        shutil.copytree(res, os.path.join(app, "resources"))
    with open(os.path.join(app, "honeypot_config.json"), "w") as f:
        json.dump({"webhook_url": "", "web_user": "admin", "web_pass": "pw", "decoy_mode": "interactive"}, f)
    proc = subprocess.Popen([exe, "-platform", "offscreen"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            env=dict(os.environ, QT_QPA_PLATFORM="offscreen"))
    try:
        wait_ports(PORTS, 30, "the decoy ports")
        return nmap_lines(PORTS)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        shutil.rmtree(app, ignore_errors=True)


# --- the real daemons --------------------------------------------------------------------

def serve_inetd(port, argv):
    """A one-program inetd: each connection runs `argv` with the socket as its standard streams."""
    pid = os.fork()
    if pid:
        return pid
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)
    while True:
        conn, _ = listener.accept()
        if os.fork() == 0:
            for fd in (0, 1, 2):
                os.dup2(conn.fileno(), fd)
            os.execv(argv[0], argv)
        conn.close()


def has_user(user):
    try:
        pwd.getpwnam(user)
        return True
    except KeyError:
        return False


def as_user(user):
    entry = pwd.getpwnam(user)

    def drop():
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return drop


def real_daemons(work):
    """Starts each real daemon Debian has here on its port; gives {port: (name, pid)}."""
    started = {}
    if os.path.exists("/usr/sbin/telnetd"):
        started[23] = ("inetutils-telnetd", serve_inetd(23, ["/usr/sbin/telnetd"]))
    if shutil.which("redis-server"):
        # With a password, as the decoy is: the same answers before AUTH.
        p = subprocess.Popen(["redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "",
                              "--appendonly", "no", "--requirepass", "s3cret", "--dir", work],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started[6379] = ("redis-server", p.pid)
    if shutil.which("memcached") and has_user("memcache"):
        p = subprocess.Popen(["memcached", "-u", "memcache", "-l", "127.0.0.1", "-p", "11211", "-U", "0"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started[11211] = ("memcached", p.pid)
    pg = sorted(d for d in os.listdir("/usr/lib/postgresql") if d.isdigit()) if os.path.isdir(
        "/usr/lib/postgresql") else []
    if pg and has_user("postgres"):
        bindir = "/usr/lib/postgresql/%s/bin" % pg[-1]
        data = os.path.join(work, "pg")
        os.makedirs(data)
        shutil.chown(data, "postgres", "postgres")
        os.chmod(work, 0o755)
        pwfile = os.path.join(work, "pgpass")
        with open(pwfile, "w") as f:
            f.write("s3cret\n")
        os.chmod(pwfile, 0o644)
        subprocess.run([bindir + "/initdb", "-D", data, "-A", "scram-sha-256", "--pwfile=" + pwfile],
                       preexec_fn=as_user("postgres"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        p = subprocess.Popen([bindir + "/postgres", "-D", data, "-c", "listen_addresses=127.0.0.1", "-c",
                              "unix_socket_directories=" + data, "-p", "5432"],
                             preexec_fn=as_user("postgres"), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        started[5432] = ("postgresql " + pg[-1], p.pid)
    return started


def stop_all(started):
    for _, pid in started.values():
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for _, pid in started.values():
        try:
            os.waitpid(pid, 0)
        except ChildProcessError:
            pass


def real_lines():
    work = tempfile.mkdtemp(prefix="vantrel-real-")
    started = real_daemons(work)
    try:
        if not started:
            return {}, [], {}
        wait_ports(list(started), 30, "the real daemons")
        found, lines = nmap_lines(sorted(started))
        return found, lines, {port: name for port, (name, _) in started.items()}
    finally:
        stop_all(started)
        shutil.rmtree(work, ignore_errors=True)


def identity_lines(server, ports):
    proc = subprocess.Popen([server], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_ports(ports, 30, "the identity server")
        return nmap_lines(ports)
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def normalized(entry):
    """A line without what differs between two runs of one daemon (its uptime)."""
    return re.sub(r"uptime \d+ seconds", "uptime N seconds", describe(entry))


def describe(entry):
    return "%s %s" % entry if entry and entry[1] else (entry[0] if entry else "(none)")


def check(decoy):
    problems = []
    for port, (service, product) in EXPECTED.items():
        got = decoy.get(port)
        if not got:
            problems.append("%d: no line" % port)
            continue
        if got[0] != service or "?" in got[0]:
            problems.append("%d: service %r, not %r" % (port, got[0], service))
        if product and not got[1].startswith(product):
            problems.append("%d: product %r, not %r" % (port, got[1], product))
    return problems


def table(decoy, real, names, debian):
    rows = ["| port | real daemon (Debian 12) | nmap on the real one | nmap on the decoy, default (Ubuntu 20.04) "
            "| nmap on the decoy, Debian 12 identity | Debian 12 identity same as real? |",
            "|---|---|---|---|---|---|"]
    for port in PORTS:
        d = describe(decoy.get(port))
        r = describe(real.get(port)) if port in names else "(not in Debian)"
        i = describe(debian.get(port)) if port in debian else "-"
        same = "-" if port not in names or port not in debian else (
            "yes" if normalized(real.get(port)) == normalized(debian.get(port)) else "no")
        rows.append("| %d | %s | %s | %s | %s | %s |" % (port, names.get(port, "-"), r, d, i, same))
    return "\n".join(rows) + "\n"


def inside(binary, table_file, identity_server):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    decoy, lines = decoy_lines(binary)
    print("nmap on the decoys:")
    for line in lines:
        print("  " + line)
    real, real_text, names = real_lines()
    print("nmap on the real daemons:")
    for line in real_text:
        print("  " + line)
    debian = {}
    if identity_server and names:
        debian, debian_text = identity_lines(identity_server, sorted(names))
        print("nmap on the conversations with Debian 12's identities:")
        for line in debian_text:
            print("  " + line)
    text = table(decoy, real, names, debian)
    print(text)
    if table_file:
        with open(table_file, "w") as f:
            f.write(text)
    problems = check(decoy)
    # Reported, not failed: a Debian point release may move what the real daemon says (a
    # source line number, a version), which is news for the identity table, not a fault here.
    same = 0
    for port in sorted(set(names) & set(debian)):
        if normalized(real.get(port)) == normalized(debian.get(port)):
            same += 1
        else:
            print("differs: %d with Debian 12's identity %r, the real daemon %r" % (
                port, describe(debian.get(port)), describe(real.get(port))))
    if problems:
        fail("; ".join(problems))
    print("nmap_fidelity: %d of %d ports named as expected; %d of %d the real daemon's line with Debian 12's identity"
          % (len(EXPECTED), len(EXPECTED), same, len(names)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--table", default="")
    ap.add_argument("--identity-server", default="")
    ap.add_argument("--inside", action="store_true")
    a = ap.parse_args()
    if not a.inside:
        if os.geteuid() != 0:
            print("skipped: needs root for its namespaces")
            sys.exit(SKIP)
        for tool in ("unshare", "nmap"):
            if not shutil.which(tool):
                print("skipped: %s missing" % tool)
                sys.exit(SKIP)
        cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
               "--binary", os.path.abspath(a.binary), "--inside"]
        if a.table:
            cmd += ["--table", os.path.abspath(a.table)]
        if a.identity_server:
            cmd += ["--identity-server", os.path.abspath(a.identity_server)]
        sys.exit(subprocess.run(cmd).returncode)
    inside(a.binary, a.table, a.identity_server)


if __name__ == "__main__":
    main()
