#!/usr/bin/env python3
"""A version scan of the decoys beside the same scan of a real Debian 12 host.

Three network namespaces side by side (`unshare --net --pid --fork --mount-proc`), each
with loopback only. In one, Debian's own daemons with configurations of their own in a
temporary directory (vsftpd, sshd on 22 and 2222, inetutils telnetd, Postfix, Dovecot's POP3
and IMAP, apache2 on 80/8080 and with its default-ssl site on 443/8443, Samba, MariaDB, xrdp
on 3389 and 33890, PostgreSQL 15, TigerVNC, Redis, memcached); in the second the decoys of
the `debian-12` persona on all 23 default ports (the persona probe: the program's own
listeners in interactive mode); in the third the default Linux persona's. On each:
`nmap -sV --version-intensity 9` (Telnet at 7, see INTENSITY), curl of `/`, a 404 path and
a 401 path on 80, `smbclient -L -N`, and nmap's smb-os-discovery, smb2-security-mode and
ssl-cert scripts, with dates, keys, challenges and uptimes masked.

Both personas must give every port a name (no "?", no "tcpwrapped"). Where the real daemon
runs, its line and the debian-12 decoy's are compared: a port the committed table
(docs/fidelity-nmap.md) marks "yes" must still be the same, and at least MIN_SAME ports
must be. `--table FILE` rewrites the tables in FILE between their markers.
Exit code 77 means "skipped" (not root, or a tool or daemon missing).
"""
import argparse
import difflib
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
import threading
import time

SKIP = 77
PORTS = [21, 22, 23, 25, 80, 110, 143, 443, 445, 1433, 1521, 2222, 3306, 3389, 5432, 5900, 6379, 8080, 8443, 9200,
         11211, 27017, 33890]
# No Debian package serves these: the decoy is only checked for a name.
NOT_IN_DEBIAN = {1433: "SQL Server", 1521: "Oracle", 9200: "Elasticsearch", 27017: "MongoDB"}
# Every port Debian serves: the 23 less the four above.
MIN_SAME = 19
# inetutils telnetd answers every probe with its opening and then waits for the options to
# be answered: at intensity 9 nmap tries each rare probe in turn (517 s on the real daemon)
# and ends with the same soft "telnet" as at 7.
INTENSITY = {23: 7}
# The ports whose scan takes longest (a minute or more), started first.
SLOW = [5432, 23, 27017, 9200, 6379, 443, 8443, 143]
NMAP = ["nmap", "-Pn", "-n", "-T4", "--max-retries", "1"]
HERE = os.path.dirname(os.path.abspath(__file__))
BASELINE = os.path.join(HERE, "..", "..", "docs", "fidelity-nmap.md")

# What the real namespace needs: (what, path).
DAEMONS = [
    ("vsftpd", "/usr/sbin/vsftpd"),
    ("sshd", "/usr/sbin/sshd"),
    ("inetutils-telnetd", "/usr/sbin/telnetd"),
    ("postfix", "/usr/sbin/postfix"),
    ("dovecot", "/usr/sbin/dovecot"),
    ("apache2", "/usr/sbin/apache2"),
    ("samba", "/usr/sbin/smbd"),
    ("mariadb", "/usr/sbin/mariadbd"),
    ("mariadb-install-db", "/usr/bin/mariadb-install-db"),
    ("xrdp", "/usr/sbin/xrdp"),
    ("tigervnc", "/usr/bin/Xtigervnc"),
    ("redis-server", "/usr/bin/redis-server"),
    ("memcached", "/usr/bin/memcached"),
    ("smbclient", "/usr/bin/smbclient"),
    ("curl", "/usr/bin/curl"),
    ("openssl", "/usr/bin/openssl"),
]
USERS = ["postgres", "mysql", "memcache", "www-data", "postfix", "dovecot", "dovenull"]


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
        closed = [p for p in ports if not port_open(p)]
        if not closed:
            return
        time.sleep(0.2)
    fail("timed out waiting for %s (closed: %s)" % (what, closed))


def run(cmd, timeout=60, **kw):
    try:
        r = subprocess.run(cmd, capture_output=True, text=True, errors="replace", timeout=timeout, **kw)
        return r.stdout + r.stderr
    except subprocess.TimeoutExpired:
        return "(timed out)"


def as_user(user):
    entry = pwd.getpwnam(user)

    def drop():
        os.setgid(entry.pw_gid)
        os.setuid(entry.pw_uid)
    return drop


def quiet(cmd, **kw):
    return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True, **kw)


def write(path, text, mode=0o644):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


# --- the real host ------------------------------------------------------------------------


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


def private_dir(work, name, owner=None, mode=0o755):
    path = os.path.join(work, name)
    os.makedirs(path, exist_ok=True)
    os.chmod(path, mode)
    if owner:
        shutil.chown(path, owner, owner)
    return path


def start_vsftpd(work):
    empty = private_dir(work, "vsftpd-empty", mode=0o555)
    conf = os.path.join(work, "vsftpd.conf")
    # Debian's shipped vsftpd.conf, standalone on one address.
    write(conf, "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\nanonymous_enable=NO\n"
          "local_enable=YES\ndirmessage_enable=YES\nuse_localtime=YES\nxferlog_enable=YES\nconnect_from_port_20=YES\n"
          "secure_chroot_dir=%s\npam_service_name=vsftpd\nvsftpd_log_file=%s/vsftpd.log\n"
          "rsa_cert_file=/etc/ssl/certs/ssl-cert-snakeoil.pem\nrsa_private_key_file=/etc/ssl/private/ssl-cert-snakeoil.key\n"
          "ssl_enable=NO\n" % (empty, work), 0o600)
    return [quiet(["/usr/sbin/vsftpd", conf])]


def start_sshd(work):
    config = os.path.join(work, "sshd_config")
    lines = "Port 22\nPort 2222\nListenAddress 127.0.0.1\nUsePAM no\nPidFile %s/sshd.pid\n" % work
    for kind in ("rsa", "ecdsa", "ed25519"):
        path = os.path.join(work, "ssh_host_%s_key" % kind)
        subprocess.run(["ssh-keygen", "-q", "-t", kind, "-N", "", "-f", path], check=True)
        lines += "HostKey %s\n" % path
    write(config, lines)
    os.makedirs("/run/sshd", exist_ok=True)
    return [quiet(["/usr/sbin/sshd", "-D", "-f", config])]


def start_postfix(work):
    conf = private_dir(work, "postfix")
    shutil.copy("/etc/postfix/master.cf", conf)
    shutil.copy("/etc/postfix/main.cf", conf)
    queue = private_dir(work, "postfix-queue")
    data = private_dir(work, "postfix-data", "postfix", 0o700)
    postconf = ["postconf", "-c", conf]
    subprocess.run(postconf + ["-e", "queue_directory=" + queue, "data_directory=" + data,
                               "inet_interfaces=127.0.0.1", "inet_protocols=ipv4", "myhostname=" + socket.gethostname(),
                               "alias_maps=", "alias_database=", "maillog_file=" + work + "/postfix.log",
                               "maillog_file_prefixes=" + work], check=True)
    # Debian's master.cf runs smtpd chrooted in the queue directory, which its init script
    # fills; none of that is on the wire.
    subprocess.run(postconf + ["-F", "*/*/chroot = n"], check=True)
    # `check` makes the queue's directories with their owners.
    subprocess.run(["postfix", "-c", conf, "check"], capture_output=True)
    return [quiet(["postfix", "-c", conf, "start-fg"])]


def start_dovecot(work):
    base = private_dir(work, "dovecot-run")
    state = private_dir(work, "dovecot-state")
    conf = os.path.join(work, "dovecot.conf")
    # Debian's dovecot.conf with its conf.d (snakeoil certificate, PAM), on loopback.
    write(conf, "!include_try /usr/share/dovecot/protocols.d/*.protocol\n!include /etc/dovecot/conf.d/*.conf\n"
          "listen = 127.0.0.1\nbase_dir = %s\nstate_dir = %s\nlog_path = %s/dovecot.log\n" % (base, state, work))
    return [quiet(["/usr/sbin/dovecot", "-F", "-c", conf])]


def start_apache(work):
    """Debian's default modules and sites, the default-ssl site on, and one protected path."""
    if not os.path.exists("/etc/ssl/certs/ssl-cert-snakeoil.pem"):
        subprocess.run(["make-ssl-cert", "generate-default-snakeoil"], check=True)
    users = os.path.join(work, "htpasswd")
    hashed = subprocess.run(["openssl", "passwd", "-apr1", "s3cret"], capture_output=True, text=True, check=True)
    write(users, "admin:" + hashed.stdout)
    config = os.path.join(work, "apache2.conf")
    write(config, """ServerRoot /etc/apache2
ServerName localhost
Define APACHE_LOG_DIR {w}
PidFile {w}/apache2.pid
Mutex file:{w} default
DefaultRuntimeDir {w}
User www-data
Group www-data
ErrorLog {w}/apache_error.log
IncludeOptional mods-enabled/*.load
IncludeOptional mods-enabled/*.conf
Include mods-available/socache_shmcb.load
Include mods-available/ssl.load
Include mods-available/ssl.conf
Include conf-available/security.conf
Listen 80
Listen 8080
Listen 443
Listen 8443
<Directory /var/www/>
    Options Indexes FollowSymLinks
    AllowOverride None
    Require all granted
</Directory>
Include sites-available/000-default.conf
Include sites-available/default-ssl.conf
<VirtualHost *:8080>
    DocumentRoot /var/www/html
</VirtualHost>
<VirtualHost _default_:8443>
    DocumentRoot /var/www/html
    SSLEngine on
    SSLCertificateFile /etc/ssl/certs/ssl-cert-snakeoil.pem
    SSLCertificateKeyFile /etc/ssl/private/ssl-cert-snakeoil.key
</VirtualHost>
<Location /manager/html>
    AuthType Basic
    AuthName "Restricted Area"
    AuthUserFile {u}
    Require valid-user
</Location>
""".format(w=work, u=users))
    subprocess.run(["/usr/sbin/apache2", "-f", config, "-k", "start"], check=True)
    return [config]


def start_samba(work):
    dirs = {name: private_dir(work, "samba-" + name) for name in ("private", "lock", "state", "cache", "pid", "run")}
    conf = os.path.join(work, "smb.conf")
    # Debian's shipped smb.conf, its [global] and shares, confined to loopback and this directory.
    write(conf, """[global]
   workgroup = WORKGROUP
   log file = {w}/samba.log
   max log size = 1000
   logging = file
   server role = standalone server
   obey pam restrictions = yes
   unix password sync = yes
   passwd program = /usr/bin/passwd %u
   pam password change = yes
   map to guest = bad user
   usershare allow guests = yes
   smb ports = 445
   interfaces = lo
   bind interfaces only = yes
   disable netbios = yes
   private dir = {private}
   lock directory = {lock}
   state directory = {state}
   cache directory = {cache}
   pid directory = {pid}
   ncalrpc dir = {run}
   usershare path =
[printers]
   comment = All Printers
   browseable = no
   path = /var/tmp
   printable = yes
   guest ok = no
   read only = yes
   create mask = 0700
[print$]
   comment = Printer Drivers
   path = /var/lib/samba/printers
   browseable = yes
   read only = yes
   guest ok = no
""".format(w=work, **dirs))
    return [quiet(["/usr/sbin/smbd", "-F", "--no-process-group", "-s", conf])]


def start_mariadb(work):
    data = private_dir(work, "mariadb", "mysql", 0o700)
    subprocess.run(["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--user=mysql", "--skip-test-db",
                    "--auth-root-authentication-method=normal"], capture_output=True, check=True)
    return [quiet(["/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + data, "--user=mysql",
                   "--socket=" + data + "/mysqld.sock", "--pid-file=" + data + "/mysqld.pid", "--port=3306",
                   "--bind-address=127.0.0.1", "--skip-log-bin"])]


def start_xrdp(work):
    # xrdp keeps its pid file in /run/xrdp: a private one in this mount namespace.
    run_dir = private_dir(work, "xrdp-run")
    os.makedirs("/run/xrdp", exist_ok=True)
    subprocess.run(["mount", "--bind", run_dir, "/run/xrdp"], check=True)
    procs = []
    for port in (3389, 33890):
        with open("/etc/xrdp/xrdp.ini") as f:
            ini = f.read()
        ini = re.sub(r"(?m)^port=3389$", "port=tcp://127.0.0.1:%d" % port, ini, count=1)
        ini = re.sub(r"(?m)^\[Logging\]$", "[Logging]\nLogFile=%s/xrdp-%d.log" % (work, port), ini, count=1)
        conf = os.path.join(work, "xrdp-%d.ini" % port)
        write(conf, ini)
        procs.append(quiet(["/usr/sbin/xrdp", "--nodaemon", "--config", conf]))
        wait_ports([port], 15, "xrdp on %d" % port)
    return procs


def start_vnc(work):
    # A VNC password file is the password DES-encrypted with VNC's fixed key.
    secret = subprocess.run(["openssl", "enc", "-des-ecb", "-nopad", "-K", "e84ad660c4721ae0", "-provider", "legacy",
                             "-provider", "default"], input=b"s3cret\0\0", capture_output=True, check=True).stdout
    passwd = os.path.join(work, "vncpasswd")
    with open(passwd, "wb") as f:
        f.write(secret)
    # The X server's sockets and lock file stay in this mount namespace.
    subprocess.run(["mount", "-t", "tmpfs", "tmpfs", "/tmp/.X11-unix"], check=False)
    return [quiet(["/usr/bin/Xtigervnc", ":57", "-rfbport", "5900", "-localhost", "-SecurityTypes", "VncAuth",
                   "-PasswordFile", passwd, "-nolisten", "tcp", "-nolisten", "unix", "-geometry", "1024x768"])]


def start_redis(work):
    # With a password, as the decoy is: the same answers before AUTH.
    return [quiet(["redis-server", "--port", "6379", "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                   "--requirepass", "s3cret", "--dir", work])]


def start_memcached(work):
    return [quiet(["memcached", "-u", "memcache", "-l", "127.0.0.1", "-p", "11211", "-U", "0"])]


def start_postgres(work):
    bindir = "/usr/lib/postgresql/%s/bin" % postgres_release()
    data = private_dir(work, "pg", "postgres", 0o700)
    pwfile = os.path.join(work, "pgpass")
    write(pwfile, "s3cret\n")
    subprocess.run([bindir + "/initdb", "-D", data, "-A", "scram-sha-256", "--pwfile=" + pwfile],
                   preexec_fn=as_user("postgres"), capture_output=True, check=True)
    return [quiet([bindir + "/postgres", "-D", data, "-c", "listen_addresses=127.0.0.1", "-c",
                   "unix_socket_directories=" + data, "-p", "5432"], preexec_fn=as_user("postgres"))]


def postgres_release():
    base = "/usr/lib/postgresql"
    found = sorted((d for d in os.listdir(base) if d.isdigit()), key=int) if os.path.isdir(base) else []
    return found[-1] if found else None


def start_telnetd(work):
    return [serve_inetd(23, ["/usr/sbin/telnetd"])]


STARTERS = [start_mariadb, start_postgres, start_vsftpd, start_sshd, start_postfix, start_dovecot,
            start_apache, start_samba, start_xrdp, start_vnc, start_redis, start_memcached]


def real_host(work):
    os.chmod(work, 0o755)
    # Forked before any thread runs: a child forked beside running threads may inherit a held lock.
    started = start_telnetd(work)
    errors = []

    def start(starter):
        try:
            begun = time.time()
            started.extend(starter(work))
            print("%s: %.1f s" % (starter.__name__, time.time() - begun), flush=True)
        except Exception as e:  # a daemon that would not start is reported with its name
            errors.append("%s: %s" % (starter.__name__, e))
    # The slow ones (initdb, mariadb-install-db) beside each other and the rest.
    threads = [threading.Thread(target=start, args=(s,)) for s in STARTERS]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        fail("; ".join(errors))
    return started


def stop_real(started):
    for item in started:
        if isinstance(item, str):  # apache's configuration
            subprocess.run(["/usr/sbin/apache2", "-f", item, "-k", "stop"], capture_output=True)
            continue
        pid = item if isinstance(item, int) else item.pid
        try:
            os.kill(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    for item in started:
        if isinstance(item, subprocess.Popen):
            try:
                item.wait(timeout=10)
            except subprocess.TimeoutExpired:
                item.kill()
        elif isinstance(item, int):
            try:
                os.waitpid(item, 0)
            except ChildProcessError:
                pass


# --- the decoys ---------------------------------------------------------------------------


def decoy_host(work, probe, persona):
    proc = subprocess.Popen([probe, persona, work] + [str(p) for p in PORTS], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if line.strip() != "ready":
        fail("the persona probe did not start: " + proc.stderr.read())
    return proc


# --- what is seen from outside ------------------------------------------------------------


def nmap_port(port):
    """(service and version, nmap's line, seconds) for one port."""
    begun = time.time()
    out = run(NMAP + ["-sV", "--version-intensity", str(INTENSITY.get(port, 9)), "-p", str(port), "127.0.0.1"],
              timeout=170)
    for line in out.splitlines():
        m = re.match(r"^(\d+)/tcp\s+(\S+)\s+(\S+)\s*(.*)$", line)
        if m and int(m.group(1)) == port:
            return (m.group(3) + " " + m.group(4).strip()).strip(), line, time.time() - begun
    return "", out.strip().splitlines()[-1:] or "(no answer)", time.time() - begun


def nmap_lines(ports):
    """{port: "service version"}, and nmap's lines. One nmap per port, ten at a time, the slow ones first: a
    port that answers none of the probes holds only its own scan."""
    found, lines = {}, {}
    queue = sorted(ports, key=lambda p: SLOW.index(p) if p in SLOW else len(SLOW))
    lock = threading.Lock()

    def worker():
        while True:
            with lock:
                if not queue:
                    return
                port = queue.pop(0)
            found[str(port)], lines[port], took = nmap_port(port)
            lines[port] = "%s  (%.0f s)" % (lines[port], took)
    threads = [threading.Thread(target=worker) for _ in range(10)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return found, "\n".join(lines[p] for p in ports)


MASKS = [
    (r"uptime \d+ seconds", "uptime N seconds"),
    (r"(?im)^(date|last-modified|etag|expires):.*$", r"\1: *"),
    (r"(?m)(Not valid (before|after)): .*$", r"\1: *"),
    (r"(?m)(MD5|SHA-1): .*$", r"\1: *"),
    (r"(?m)(System time|date|start_date): .*$", r"\1: *"),
    (r"(?m)^-----BEGIN CERTIFICATE-----[\s\S]*?-----END CERTIFICATE-----$", "(certificate)"),
    (r"(?m)^Nmap scan report.*$|^Starting Nmap.*$|^Nmap done.*$|^Host is up.*$|^Service detection performed.*$"
     r"|^Read data files from.*$", ""),
]


def masked(text):
    for pattern, repl in MASKS:
        text = re.sub(pattern, repl, text)
    return "\n".join(line.rstrip() for line in text.splitlines() if line.strip())


def observe(result_file):
    result = {}

    def clients():
        for name, path in (("curl /", "/"), ("curl 404", "/no-such-page.html"), ("curl 401", "/manager/html")):
            result[name] = masked(run(["curl", "-si", "--max-time", "5", "http://127.0.0.1" + path]))
        result["smbclient -L"] = masked(run(["smbclient", "-L", "//127.0.0.1", "-N"], timeout=30))
        result["nmap scripts"] = masked(run(NMAP + ["--script", "smb-os-discovery,smb2-security-mode,ssl-cert", "-p",
                                                    "443,445,8443", "127.0.0.1"], timeout=120))
    beside = threading.Thread(target=clients)
    beside.start()
    result["nmap"], result["nmap_text"] = nmap_lines(PORTS)
    beside.join()
    with open(result_file, "w") as f:
        json.dump(result, f)


def inside(args):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="vantrel-fidelity-")
    started = []
    try:
        if args.inside == "real":
            started = real_host(work)
            wait_ports([p for p in PORTS if p not in NOT_IN_DEBIAN], 60, "the real daemons")
        else:
            started = [decoy_host(work, args.probe, args.persona)]
            wait_ports(PORTS, 30, "the decoys")
        observe(args.result)
    finally:
        if args.inside == "real":
            stop_real(started)
        else:
            for proc in started:
                proc.stdin.close()
                try:
                    proc.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    proc.kill()
        shutil.rmtree(work, ignore_errors=True)


# --- side by side -------------------------------------------------------------------------


def named(line):
    return bool(line) and "?" not in line.split(" ")[0] and not line.startswith(("tcpwrapped", "unknown"))


def baseline_same(path):
    """The ports the committed table marks as the real daemon's line."""
    same = set()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                cells = [c.strip() for c in line.split("|")]
                if len(cells) > 5 and cells[1].isdigit() and cells[4] == "yes":
                    same.add(cells[1])
    return same


def load_why(path):
    """The notes column of the committed table: why a port differs, kept across regenerations."""
    why = {}
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                cells = [c.strip() for c in line.split("|")]
                if len(cells) > 5 and cells[1].isdigit():
                    why[cells[1]] = cells[5]
    return why


def cell(text):
    return (text or "(nothing)").replace("|", "\\|")


def compare(real, decoy, default, why):
    rows = ["| port | real Debian 12 daemon | decoy (`debian-12`) | same? | why not | decoy (`ubuntu-20.04`, the default) |",
            "|---|---|---|---|---|---|"]
    same = set()
    for port in map(str, PORTS):
        d = masked(decoy["nmap"].get(port, ""))
        if int(port) in NOT_IN_DEBIAN:
            r, verdict = "(%s: not in Debian)" % NOT_IN_DEBIAN[int(port)], "-"
        else:
            r = masked(real["nmap"].get(port, ""))
            verdict = "yes" if r == d and named(r) else "no"
            if verdict == "yes":
                same.add(port)
        note = "" if verdict == "yes" else ("-" if int(port) in NOT_IN_DEBIAN else why.get(port, ""))
        rows.append("| %s | %s | %s | %s | %s | %s |" % (port, cell(r), cell(d), verdict, note,
                                                     cell(masked(default["nmap"].get(port, "")))))
    return rows, same


def summary(lines, most=3):
    """The first differing lines of a check, shortened for a table cell."""
    if not lines:
        return "-"
    shown = [line if len(line) <= 70 else line[:67] + "..." for line in lines[:most]]
    more = " (+%d lines)" % (len(lines) - most) if len(lines) > most else ""
    return "<br>".join("`%s`" % line.replace("`", "'") for line in shown) + more


BEGIN, END = "<!-- generated by nmap_fidelity.py --table -->", "<!-- end of generated tables -->"


def write_table(path, text):
    """Replaces the generated part of `path` (between its markers), or writes the tables alone."""
    block = BEGIN + "\n" + text + END
    old = open(path).read() if os.path.exists(path) else ""
    if BEGIN in old and END in old:
        new = old[:old.index(BEGIN)] + block + old[old.index(END) + len(END):]
    else:
        new = block + "\n"
    with open(path, "w") as f:
        f.write(new)


# Each side's namespace: the real host, the persona compared with it, and the Linux default,
# whose ports must be named too.
SIDES = {"real": None, "decoy": "debian-12", "default": "ubuntu-20.04"}


def side_by_side(args):
    results = {}
    procs = {}
    tmp = tempfile.mkdtemp(prefix="vantrel-fidelity-out-")
    try:
        for side, persona in SIDES.items():
            out = os.path.join(tmp, side + ".json")
            cmd = ["unshare", "--net", "--pid", "--fork", "--mount-proc", sys.executable, os.path.abspath(__file__),
                   "--inside", "real" if side == "real" else "decoy", "--persona", persona or "", "--result", out,
                   "--probe", os.path.abspath(args.probe)]
            procs[side] = (subprocess.Popen(cmd), out)
        for side, (proc, out) in procs.items():
            if proc.wait(timeout=300) != 0:
                fail("the %s side failed" % side)
            with open(out) as f:
                results[side] = json.load(f)
    finally:
        for proc, _ in procs.values():
            if proc.poll() is None:
                proc.kill()
        shutil.rmtree(tmp, ignore_errors=True)
    real, decoy, default = results["real"], results["decoy"], results["default"]
    print("nmap on the real daemons:\n" + real["nmap_text"])
    print("nmap on the debian-12 decoys:\n" + decoy["nmap_text"])
    print("nmap on the ubuntu-20.04 decoys:\n" + default["nmap_text"])
    rows, same = compare(real, decoy, default, load_why(args.baseline))
    checks = ["| check | same? | real | decoy |", "|---|---|---|---|"]
    for name in ("curl /", "curl 404", "curl 401", "smbclient -L", "nmap scripts"):
        diff = list(difflib.unified_diff(real[name].splitlines(), decoy[name].splitlines(), "real", "decoy",
                                         lineterm="", n=0))
        print("== %s: %s" % (name, "same" if not diff else "differs"))
        for line in diff:
            print("   " + line)
        gone = [line[1:].strip() for line in diff if line.startswith("-") and not line.startswith("---")]
        came = [line[1:].strip() for line in diff if line.startswith("+") and not line.startswith("+++")]
        checks.append("| `%s` | %s | %s | %s |" % (name, "yes" if not diff else "no", cell(summary(gone)),
                                                   cell(summary(came))))
    text = "\n".join(rows) + "\n\n" + "\n".join(checks) + "\n"
    print(text)
    if args.table:
        write_table(args.table, text)
    problems = ["%s %s: %r names nothing" % (side, p, results[side]["nmap"].get(p, "")) for side in ("decoy", "default")
                for p in map(str, PORTS) if not named(results[side]["nmap"].get(p, ""))]
    lost = sorted(baseline_same(args.baseline) - same, key=int)
    if lost:
        problems.append("no longer the real daemon's line: " + ", ".join(lost))
    if len(same) < MIN_SAME:
        problems.append("%d ports the same, fewer than %d" % (len(same), MIN_SAME))
    print("nmap_fidelity: %d of %d ports named (debian-12), %d (ubuntu-20.04); %d of %d Debian ports give the real "
          "daemon's line" % (sum(named(decoy["nmap"].get(p, "")) for p in map(str, PORTS)), len(PORTS),
                             sum(named(default["nmap"].get(p, "")) for p in map(str, PORTS)), len(same),
                             len(PORTS) - len(NOT_IN_DEBIAN)))
    if problems:
        fail("; ".join(problems))


def missing_tools():
    missing = [name for name, path in DAEMONS if not os.path.exists(path)]
    missing += [tool for tool in ("unshare", "nmap", "ssh-keygen", "postconf", "mount") if not shutil.which(tool)]
    missing += ["user " + u for u in USERS if not has_user(u)]
    if not postgres_release():
        missing.append("postgresql")
    return missing


def has_user(user):
    try:
        pwd.getpwnam(user)
        return True
    except KeyError:
        return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--probe", required=True, help="decoys_persona_probe")
    ap.add_argument("--table", default="")
    ap.add_argument("--baseline", default=BASELINE, help="the committed table a regression is measured against")
    ap.add_argument("--inside", choices=["real", "decoy"])
    ap.add_argument("--result", default="")
    ap.add_argument("--persona", default="debian-12")
    a = ap.parse_args()
    if a.inside:
        inside(a)
        return
    if os.geteuid() != 0:
        print("skipped: needs root for its namespaces")
        sys.exit(SKIP)
    missing = missing_tools()
    if missing:
        print("skipped: missing " + ", ".join(missing))
        sys.exit(SKIP)
    started = time.time()
    side_by_side(a)
    print("nmap_fidelity: %.0f s" % (time.time() - started))


if __name__ == "__main__":
    main()
