#!/usr/bin/env bash
# Server CPU time per request (user + system, all threads or all workers),
# for the proxy's 404, net_bench_server's trivial route and nginx's 404, under
# the same load as load.sh. Unlike req/s it barely moves when other work
# shares the machine, so it can compare builds on a busy machine.
#   bash bench/net/cpu.sh [build-dir]     (default build/release)
# Env: DURATION (s, default 5), CONNS (64), THREADS (2), ROUNDS (2), H2 (1: also HTTP/2).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
DURATION=${DURATION:-5}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-2}
H2=${H2:-1}
source bench/net/common.sh
start_servers "$(nproc)"
NGINX_WORKERS=$(pgrep -P "$NGINX_MASTER" | tr '\n' ' ')

HZ=$(getconf CLK_TCK)
report() { # name requests ticks-before ticks-after extra
  awk -v n="$1" -v r="$2" -v a="$3" -v b="$4" -v hz="$HZ" -v x="$5" 'BEGIN {
    cpu = (b - a) / hz; printf "%-30s %9d req  %6.2f s CPU  %6.1f us/req  %s\n", n, r, cpu, r ? cpu * 1e6 / r : 0, x }'
}
wrk_run() { # name url pids...
  local name=$1 url=$2; shift 2
  local t0 t1 out
  t0=$(server_ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$url" 2>&1)
  t1=$(server_ticks "$@")
  report "$name" "$(echo "$out" | awk '/requests in/ {print $1}')" "$t0" "$t1" \
    "$(echo "$out" | awk '/Requests\/sec/ {r=$2} $1=="99%" {p=$2} END {print r " req/s, p99 " p}')"
}
h2_run() {
  local name=$1 url=$2; shift 2
  local t0 t1 out
  t0=$(server_ticks "$@")
  out=$(h2load -D "$DURATION" -c "$CONNS" -t "$THREADS" -m 10 "$url" 2>&1)
  t1=$(server_ticks "$@")
  report "$name" "$(echo "$out" | awk '/^requests:/ {print $6}')" "$t0" "$t1" \
    "$(echo "$out" | awk '/^finished in/ {print $4 " req/s"}')"
}

echo "== $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg); $CONNS connections, ${DURATION}s each"
for round in $(seq "$ROUNDS"); do
  echo "-- round $round"
  wrk_run "HTTP/1.1 trivial route (frame)" "https://127.0.0.1:$BP/ok" "$BENCH_PID"
  wrk_run "HTTP/1.1 proxy 404" "https://127.0.0.1:$QP/nope" "$PROXY_PID"
  wrk_run "HTTP/1.1 nginx 404" "https://127.0.0.1:$NP/nope" $NGINX_WORKERS
  if [ "$H2" = 1 ]; then
    h2_run "HTTP/2 trivial route (frame)" "https://127.0.0.1:$BP/ok" "$BENCH_PID"
    h2_run "HTTP/2 proxy 404" "https://127.0.0.1:$QP/nope" "$PROXY_PID"
    h2_run "HTTP/2 nginx 404" "https://127.0.0.1:$NP/nope" $NGINX_WORKERS
  fi
done
