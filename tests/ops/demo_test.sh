#!/usr/bin/env bash
# scripts/demo.sh with a short minute, on free ports, with the programs of the
# given build folder:
#   1. a whole run reports equal sums, a proxy ledger that adds up and agrees
#      with the backend, and leaves none of its processes behind;
#   2. Ctrl-C (SIGINT to its process group) while the daemons upload stops
#      everything it started;
#   3. a port in use makes it refuse at once, naming the port.
#   demo_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
demo=$here/../../scripts/demo.sh
build=$1
work=$(mktemp -d /tmp/qv-demo-test.XXXXXX)
holder=
trap '[ -n "$holder" ] && kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
failed=0
fail() { echo "FAIL: $*"; failed=1; }

free_ports() {
  python3 -c '
import socket
ss = [socket.socket() for _ in range(4)]
for s in ss: s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))'
}
# The processes the demo wrote down that still run.
remaining() {
  local name pid out=""
  while read -r name pid; do
    kill -0 "$pid" 2>/dev/null && out+="$name($pid) "
  done <"$1/pids"
  echo "$out"
}
run_env() { # dir ports...
  echo DEMO_NO_BUILD=1 DEMO_BUILD_DIR="$build" DEMO_DIR="$1" DEMO_TICK_MS=1000 \
    DEMO_PROXY_PORT="$2" DEMO_BACKEND_PORT="$3" DEMO_CONTROL_PORT="$4" DEMO_METRICS_PORT="$5"
}

echo "--- 1. whole run"
read -r a b c m < <(free_ports)
t0=$SECONDS
env $(run_env "$work/run" "$a" "$b" "$c" "$m") DEMO_SECONDS=4 bash "$demo" >"$work/run.out" 2>"$work/run.err"
rc=$?
cat "$work/run.out"
echo "demo took $((SECONDS - t0)) s"
[ $rc -eq 0 ] || { fail "demo ended with status $rc"; tail -20 "$work/run.err"; }
grep -q '^sums equal: yes' "$work/run.out" || fail "the report does not say the sums are equal"
grep -Eq 'uploads sent to the proxy: [1-9][0-9]*, answered 200: [1-9]' "$work/run.out" || fail "no uploads in the report"
grep -Eq 'minute flushes: [1-9][0-9]*, with measurements: [1-9]' "$work/run.out" || fail "no minute flush in the report"
grep -Eq '^  accepted: +[1-9][0-9]* ' "$work/run.out" || fail "no requests accepted in the proxy's ledger"
grep -q '^  accepted == submitted + lost + held: yes' "$work/run.out" || fail "the proxy's ledger does not add up"
grep -q "^  submitted == the backend's sum: yes" "$work/run.out" || fail "the proxy's ledger differs from the backend"
grep -Eq '^  lost: +0 ' "$work/run.out" || fail "the proxy's ledger shows losses"
[ -s "$work/run/proxy-metrics.txt" ] || fail "no scrape of the proxy's metrics in the demo's folder"
[ "$(wc -l <"$work/run/pids")" -eq 3 ] || fail "expected three processes in $(cat "$work/run/pids")"
left=$(remaining "$work/run")
[ -z "$left" ] || fail "still running after the demo: $left"
[ -s "$work/run/proxy.crt" ] && [ -s "$work/run/proxy.key" ] || fail "no certificate generated"

echo "--- 2. Ctrl-C while the daemons upload"
read -r a b c m < <(free_ports)
# Job control gives the demo a process group of its own, as a terminal does,
# and keeps SIGINT from being ignored in it, as it is in background commands.
set -m
env $(run_env "$work/int" "$a" "$b" "$c" "$m") DEMO_SECONDS=30 bash "$demo" >"$work/int.out" 2>"$work/int.err" &
demo_pid=$!
set +m
end=$((SECONDS + 30))
until grep -q daemon_sim "$work/int/pids" 2>/dev/null || ((SECONDS > end)); do sleep 0.2; done
grep -q daemon_sim "$work/int/pids" 2>/dev/null || fail "the daemons never started: $(tail -5 "$work/int.err")"
sleep 1
kill -INT -- "-$demo_pid"
end=$((SECONDS + 30))
while kill -0 "$demo_pid" 2>/dev/null && ((SECONDS < end)); do sleep 0.2; done
if kill -0 "$demo_pid" 2>/dev/null; then
  fail "the demo still runs 30 s after SIGINT"; kill -KILL -- "-$demo_pid"
fi
wait "$demo_pid"
rc=$?
[ $rc -ne 0 ] || fail "an interrupted demo ended with status 0"
left=$(remaining "$work/int")
[ -z "$left" ] || fail "still running after SIGINT: $left"
grep -q '^sums equal' "$work/int.out" && fail "an interrupted demo printed a report"

echo "--- 3. port in use"
read -r a b c m < <(free_ports)
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(); print("ready", flush=True); time.sleep(60)' "$b" >"$work/holder.out" &
holder=$!
end=$((SECONDS + 10))
until grep -q ready "$work/holder.out" || ((SECONDS > end)); do sleep 0.1; done
env $(run_env "$work/busy" "$a" "$b" "$c" "$m") bash "$demo" >"$work/busy.out" 2>"$work/busy.err"
rc=$?
cat "$work/busy.err"
[ $rc -ne 0 ] || fail "the demo started although port $b was in use"
grep -q "127.0.0.1:$b (backend simulator)" "$work/busy.err" || fail "the refusal does not name port $b"
[ ! -e "$work/busy" ] || fail "the demo made its folder before refusing"

exit $failed
