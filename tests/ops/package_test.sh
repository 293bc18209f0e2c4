#!/usr/bin/env bash
# The Debian package, installed on this machine (as root):
#   - its contents, generated dependencies and conffile;
#   - the post-install script's user and certificate folder;
#   - the installed unit passes systemd-analyze verify;
#   - the installed binary is hardened: PIE, full RELRO, stack protector,
#     fortified functions;
#   - the installed binary, run as the package's user with the default
#     certificate paths and the backend simulator, generates its certificate
#     in /etc/quorvane-proxy (key 0600), serves, and stops on SIGTERM;
#   - a wrong option ends with status 2;
#   - purging removes the files and the folder.
#   package_test.sh DEB
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
deb=$1
user=quorvane-proxy
failed=0
fail() { echo "FAIL: $*"; failed=1; }
[ "$(id -u)" -eq 0 ] || { echo "needs root: it installs and purges the package"; exit 1; }
if dpkg-query -W -f='${Status}' quorvane-proxy 2>/dev/null | grep -q installed; then
  echo "a quorvane-proxy package is installed here; this test would purge it"; exit 1
fi

work=$(mktemp -d /tmp/qv-package-test.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; wait "$p" 2>/dev/null; done
  dpkg-query -W -f='${Status}' quorvane-proxy 2>/dev/null | grep -q installed && dpkg --purge quorvane-proxy >/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "--- contents"
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | tee "$work/contents"
for f in ./usr/bin/quorvane-proxy ./lib/systemd/system/quorvane-proxy.service ./etc/default/quorvane-proxy \
         ./usr/share/man/man1/quorvane-proxy.1.gz ./usr/share/doc/quorvane-proxy/README.md; do
  grep -q " $f\$" "$work/contents" || fail "$f not in the package"
done
grep -q '^-rwxr-xr-x root/root ./usr/bin/quorvane-proxy$' "$work/contents" || fail "binary not 0755 root/root"
dpkg-deb -I "$deb"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libssl3 libcurl4 libnghttp2-14 libjemalloc2 adduser; do
  grep -Eq "(^|, )$lib( |,|$)" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
grep -q -- '-dev' <<<"$depends" && fail "Depends names a development package: $depends"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles | grep -qx /etc/default/quorvane-proxy ||
  fail "/etc/default/quorvane-proxy is not a conffile"

echo "--- install"
dpkg -i "$deb" || { fail "dpkg -i"; exit 1; }
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$user") || fail "no user $user"
[ "${uid:-1000}" -lt 1000 ] || fail "$user is not a system user (uid ${uid:-none})"
case ${shell:-} in */nologin|*/false) ;; *) fail "$user has the login shell ${shell:-none}" ;; esac
[ "$(stat -c '%U:%G %a' /etc/quorvane-proxy)" = "$user:$user 750" ] ||
  fail "/etc/quorvane-proxy is $(stat -c '%U:%G %a' /etc/quorvane-proxy)"
[ "$(/usr/bin/quorvane-proxy -version)" = 0.5.12 ] || fail "-version printed $(/usr/bin/quorvane-proxy -version)"
man -w quorvane-proxy >/dev/null || fail "man does not find the page"
out=$(systemd-analyze verify /lib/systemd/system/quorvane-proxy.service 2>&1) && [ -z "$out" ] ||
  fail "systemd-analyze verify: $out"

echo "--- hardening"
bin=/usr/bin/quorvane-proxy
# Read whole first: grep -q closing a pipe early would fail it under pipefail.
elf_header=$(readelf -hW "$bin") elf_segments=$(readelf -lW "$bin") elf_dynamic=$(readelf -dW "$bin")
elf_symbols=$(readelf -sW --dyn-syms "$bin")
grep -q 'Type:.*DYN' <<<"$elf_header" || fail "binary is not a position-independent executable"
grep -q 'GNU_RELRO' <<<"$elf_segments" || fail "binary has no read-only relocations (RELRO)"
grep -Eq 'BIND_NOW|FLAGS.* NOW' <<<"$elf_dynamic" || fail "binary does not bind immediately (-z now)"
grep -q '__stack_chk_fail' <<<"$elf_symbols" || fail "binary has no stack protector"
grep -Eq ' __[a-z0-9_]+_chk(@|$)' <<<"$elf_symbols" || fail "binary calls no fortified functions"

echo "--- run as $user with the default certificate paths"
# setpriv execs the program itself (runuser would stay as its parent), so that
# the signal and the exit status are the proxy's own.
as_user=(setpriv --reuid="$user" --regid="$user" --init-groups --)
python3 "$here/../../tools/backend_sim/backend_sim.py" --cert-dir "$work/backend" --record none >"$work/backend.json" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/backend.json" ] && break; sleep 0.1; done
backend_port=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["port"])' "$work/backend.json")
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
"${as_user[@]}" /usr/bin/quorvane-proxy -server "https://127.0.0.1:$backend_port" -insecure \
  -listen "127.0.0.1:$port" >"$work/proxy.log" 2>&1 &
proxy=$!
pids+=($proxy)
for _ in $(seq 150); do curl -sk -o /dev/null "https://127.0.0.1:$port/" && break; sleep 0.1; done
status=$(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/no-such-path")
[ "$status" = 404 ] || fail "the installed proxy answered $status, not 404; log: $(cat "$work/proxy.log")"
# The relay reaches the backend simulator and brings its answer back.
answer=$(curl -sk "https://127.0.0.1:$port/api/config")
[ "$answer" = '{"ok":true}' ] || fail "the configuration relay answered '$answer'; log: $(cat "$work/proxy.log")"
ls -l /etc/quorvane-proxy
[ "$(stat -c '%U %a' /etc/quorvane-proxy/proxy.key 2>&1)" = "$user 600" ] ||
  fail "key: $(stat -c '%U %a' /etc/quorvane-proxy/proxy.key 2>&1)"
[ "$(stat -c '%U' /etc/quorvane-proxy/proxy.crt 2>&1)" = "$user" ] || fail "no certificate owned by $user"
openssl x509 -in /etc/quorvane-proxy/proxy.crt -noout -subject >/dev/null 2>&1 || fail "the certificate is not PEM"
kill -TERM "$proxy"
for _ in $(seq 150); do kill -0 "$proxy" 2>/dev/null || break; sleep 0.1; done
wait "$proxy"
rc=$?
[ $rc -eq 0 ] || fail "SIGTERM: exit status $rc"
grep -q 'Server gracefully stopped.' "$work/proxy.log" || fail "no graceful stop in: $(cat "$work/proxy.log")"
"${as_user[@]}" /usr/bin/quorvane-proxy -no-such-option >/dev/null 2>"$work/usage.log"
rc=$?
[ $rc -eq 2 ] || fail "a wrong option ended with status $rc, not 2"
grep -q 'flag provided but not defined: -no-such-option' "$work/usage.log" || fail "no usage error: $(cat "$work/usage.log")"

echo "--- purge"
dpkg --purge quorvane-proxy || fail "dpkg --purge"
for f in /usr/bin/quorvane-proxy /lib/systemd/system/quorvane-proxy.service /etc/default/quorvane-proxy /etc/quorvane-proxy; do
  [ ! -e "$f" ] || fail "$f left after purge"
done
exit $failed
