#!/usr/bin/env bash
# The package's systemd unit: systemd-analyze verify finds nothing to say about
# it (in a scratch root holding the binary, the defaults file and the system's
# units), and its exposure rating is at most 2.0.
#   unit_test.sh PROGRAM
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
unit=$here/../../packaging/quorvane-proxy.service
program=$1
command -v systemd-analyze >/dev/null || { echo "systemd-analyze missing (Debian package systemd)"; exit 1; }

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
mkdir -p "$root/usr/bin" "$root/lib/systemd" "$root/etc/default"
cp -r /lib/systemd/system "$root/lib/systemd/"
cp "$unit" "$root/lib/systemd/system/"
cp "$program" "$root/usr/bin/quorvane-proxy"
cp "$here/../../packaging/quorvane-proxy.default" "$root/etc/default/quorvane-proxy"
# --man=no: the page is not installed on the build machine.
out=$(systemd-analyze verify --man=no --root="$root" quorvane-proxy.service 2>&1)
rc=$?
if [ $rc -ne 0 ] || [ -n "$out" ]; then
  echo "systemd-analyze verify (status $rc):"; echo "$out"; exit 1
fi

out=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
line=$(grep 'Overall exposure level' <<<"$out")
echo "$line"
exposure=$(sed -n 's/.*: \([0-9][0-9]*\.[0-9]\) .*/\1/p' <<<"$line")
[ -n "$exposure" ] || { echo "no exposure figure in:"; echo "$out"; exit 1; }
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' || { echo "exposure $exposure above 2.0:"; grep '✗' <<<"$out"; exit 1; }
