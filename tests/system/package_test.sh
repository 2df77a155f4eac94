#!/usr/bin/env bash
# The Debian package end to end: built from the given executable, its metadata and
# contents checked, then installed with dpkg -i into a throw-away root (this machine's
# /usr, /etc, /var and /opt under overlays in a mount namespace of its own), the unit
# verified, the installed program started from /opt/honeypot-vantrel with its decoys
# answering, reinstalled and removed with the operator's files kept.
# Needs root; exits 77 ("skipped") elsewhere.
#   package_test.sh <source dir> <HoneypotVantrel executable>
set -euo pipefail
src="$1"
binary="$2"

if [[ "${VANTREL_PACKAGE_INNER:-}" != 1 ]]; then
    if [[ $(id -u) != 0 ]]; then echo "skipped: needs root (CI runs as root)"; exit 77; fi
    for tool in dpkg-deb dpkg-shlibdeps unshare convert; do
        command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
    done
    work="$(mktemp -d /tmp/vantrel-package.XXXXXX)"
    trap 'rm -rf "$work"' EXIT
    deb="$("$src/scripts/package" --binary "$binary" --out "$work/out" | tail -1)"
    VANTREL_PACKAGE_INNER=1 VANTREL_DEB="$deb" VANTREL_WORK="$work" \
        unshare --mount --net --pid --fork --mount-proc "$0" "$@"
    exit $?
fi

fail() { echo "FAIL: $*"; exit 1; }
deb="$VANTREL_DEB"
work="$VANTREL_WORK"
name=honeypot-vantrel
app=/opt/$name

# --- metadata and contents ------------------------------------------------------------
[[ "$(basename "$deb")" =~ ^honeypot-vantrel_[0-9.]+_amd64\.deb$ ]] || fail "package name $(basename "$deb")"
info="$(dpkg-deb --info "$deb")"
for want in "Package: $name" "Architecture: amd64" "libqt6widgets6" "libssl3" "libcurl4" "libzip4" "nftables"; do
    grep -q -- "$want" <<<"$info" || fail "control lacks $want"
done
contents="$(dpkg-deb --contents "$deb")"
for want in "./opt/$name/HoneypotVantrel" "./opt/$name/resources/icon.ico" "./lib/systemd/system/$name.service" \
    "./usr/share/applications/$name.desktop" "./usr/share/icons/hicolor/64x64/apps/$name.png" \
    "./usr/share/doc/$name/copyright"; do
    grep -q -- " $want\$" <<<"$contents" || fail "package lacks $want"
done
# Installed root-owned, nothing writable by others.
if awk '{print $2}' <<<"$contents" | grep -qv '^root/root$'; then fail "files not owned by root"; fi
if awk '{print $1}' <<<"$contents" | grep -q '^.\{7\}.w'; then fail "a file writable by others"; fi
# The operator's files are never part of the package, so dpkg never replaces or removes them.
if grep -Eq 'honeypot_config.json|key.pem|cert.pem|Log HoneyPot' <<<"$contents"; then fail "package ships operator files"; fi
echo "package: $(basename "$deb"), $(grep -c . <<<"$contents") entries"

# --- a throw-away root --------------------------------------------------------------------
mount --make-rprivate /
mkdir -p "$work/layers"
mount -t tmpfs tmpfs "$work/layers"
# Maintainer scripts talk to systemd only when it runs; never to this machine's.
if [[ -d /run/systemd ]]; then mount -t tmpfs tmpfs /run/systemd; fi
for dir in /usr /etc /var /opt; do
    mkdir -p "$dir" "$work/layers/up$dir" "$work/layers/work$dir"
    mount -t overlay overlay -o "lowerdir=$dir,upperdir=$work/layers/up$dir,workdir=$work/layers/work$dir" "$dir" ||
        fail "cannot overlay $dir"
done
ip link set lo up

install_deb() { DEBIAN_FRONTEND=noninteractive dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -i"; }; }
install_deb
[[ -x "$app/HoneypotVantrel" ]] || fail "program not installed"
[[ "$(stat -c %U:%G "$app/HoneypotVantrel")" == root:root ]] || fail "program not root-owned"
if command -v systemd-analyze >/dev/null; then
    systemd-analyze verify "/lib/systemd/system/$name.service" || fail "systemd-analyze verify"
    echo "unit: systemd-analyze verify passed"
fi

# --- the installed program ------------------------------------------------------------------
ports=(21 22 23 25 80 110 143 443 445 1433 1521 2222 3306 3389 5432 5900 6379 8080 8443 9200 11211 27017 33890)
answering() {
    for port in "${ports[@]}"; do
        timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null || return 1
    done
}
start_program() {
    # As the unit starts it.
    (cd "$app" && exec "$app/HoneypotVantrel" -platform offscreen >/dev/null 2>&1) &
    program=$!
    for _ in $(seq 100); do answering && return 0; sleep 0.2; done
    fail "the installed program's decoys do not answer"
}
stop_program() {
    kill -TERM "$program" 2>/dev/null || true
    wait "$program" 2>/dev/null || true
}
start_program
banner="$(timeout 3 bash -c 'exec 3<>/dev/tcp/127.0.0.1/22; head -c 41 <&3')"
[[ "$banner" == SSH-2.0-OpenSSH_8.2p1* ]] || fail "port 22 banner: $banner"
echo "installed program: all ${#ports[@]} decoys answer from $app"
sleep 1
stop_program
[[ -f "$app/cert.pem" && -f "$app/key.pem" ]] || fail "the program made no certificate beside itself"
ls "$app/Log HoneyPot/"*.log >/dev/null 2>&1 || fail "no event log beside the program"

# --- upgrade (reinstall) and removal keep the operator's files --------------------------------
printf '{"webhook_url": "", "web_user": "admin", "web_pass": "kept"}' >"$app/honeypot_config.json"
key_before="$(sha256sum "$app/key.pem")"
logs_before="$(cat "$app/Log HoneyPot/"*.log | sha256sum)"
install_deb
grep -q '"kept"' "$app/honeypot_config.json" || fail "reinstall changed the settings"
[[ "$(sha256sum "$app/key.pem")" == "$key_before" ]] || fail "reinstall changed the key"
dpkg -r "$name" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log"; fail "dpkg -r"; }
[[ ! -e "$app/HoneypotVantrel" ]] || fail "removal left the program"
grep -q '"kept"' "$app/honeypot_config.json" || fail "removal lost the settings"
[[ "$(sha256sum "$app/key.pem")" == "$key_before" ]] || fail "removal lost the key"
[[ "$(cat "$app/Log HoneyPot/"*.log | sha256sum)" == "$logs_before" ]] || fail "removal lost the logs"
echo "reinstall and removal kept settings, key and logs"
echo "PASS"
