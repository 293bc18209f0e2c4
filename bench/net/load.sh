#!/usr/bin/env bash
# Load benchmark of the HTTPS server against nginx on this machine, same
# certificate, same run. Not a test: prints figures for the issue note.
#   bash bench/net/load.sh [build-dir]     (default build/release)
# Env: DURATION (s, default 10), CONNS (default 64), THREADS (wrk threads, 2),
#      IDLE_CONNS (default 1000), NGINX_WORKERS (default: number of processors),
#      ROUNDS (default 2), PROTOCOLS ("h1 h2" by default; "h1" for HTTP/1.1 only),
#      IDLE (1 by default; 0 skips the idle-connection RSS figure).
# With more than one round it ends with each figure's median over the rounds.
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light), openssl, python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
IDLE_CONNS=${IDLE_CONNS:-1000}
NGINX_WORKERS=${NGINX_WORKERS:-$(nproc)}
ROUNDS=${ROUNDS:-2}
PROTOCOLS=${PROTOCOLS:-h1 h2}
IDLE=${IDLE:-1}
source bench/net/common.sh
start_servers "$NGINX_WORKERS"
NGINX_PIDS="$NGINX_MASTER $(pgrep -P "$NGINX_MASTER" | tr '\n' ' ')"

TICK_US=$((1000000 / $(getconf CLK_TCK)))
per_request_us() { # ticks requests
  awk -v t="$1" -v n="$2" -v us="$TICK_US" 'BEGIN { printf "%.1f", t * us / (n > 0 ? n : 1) }'
}
wrk_run() { # name url server-pids...
  local name=$1 url=$2 out before
  shift 2
  before=$(server_ticks "$@")
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$url" 2>&1)
  local rps p99 cpu
  cpu=$(per_request_us $(($(server_ticks "$@") - before)) "$(echo "$out" | awk '/requests in/ {print $1}')")
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  printf '%-34s %12s req/s   p99 %-9s server CPU %s us/req\n' "$name" "$rps" "$p99" "$cpu"
  echo "$name|$rps|$p99|$cpu" >>"$DIR/figures"
}
h2_run() { # name url server-pids...
  local name=$1 url=$2 out before
  shift 2
  before=$(server_ticks "$@")
  out=$(h2load -D "$DURATION" -c "$CONNS" -t "$THREADS" -m 10 "$url" 2>&1)
  local rps cpu
  cpu=$(per_request_us $(($(server_ticks "$@") - before)) "$(echo "$out" | awk '/^requests:/ {print $6}')")
  rps=$(echo "$out" | awk '/^finished in/ {print $4}')
  printf '%-34s %12s req/s   server CPU %s us/req   (h2load, 10 streams/conn) %s\n' "$name" "$rps" "$cpu" \
    "$(echo "$out" | awk '/time for request:/ {print "mean " $6 ", max " $5}')"
  echo "$name|$rps||$cpu" >>"$DIR/figures"
}

echo "== $(nproc) processors; $CONNS connections, ${DURATION}s each; nginx $NGINX_WORKERS workers"
# Rounds alternate the servers so that a busy moment of the machine does not
# fall on one of them only: odd rounds measure the proxy first, even rounds nginx.
protocol_round() { # runner label round
  local run=$1 label=$2
  "$run" "$label trivial route 200 (frame)" "https://127.0.0.1:$BP/ok" "$BENCH_PID"
  if (( $3 % 2 )); then
    "$run" "$label proxy 404" "https://127.0.0.1:$QP/nope" "$PROXY_PID"
    "$run" "$label nginx 404" "https://127.0.0.1:$NP/nope" $NGINX_PIDS
  else
    "$run" "$label nginx 404" "https://127.0.0.1:$NP/nope" $NGINX_PIDS
    "$run" "$label proxy 404" "https://127.0.0.1:$QP/nope" "$PROXY_PID"
  fi
}
for round in $(seq "$ROUNDS"); do
  echo "-- round $round"
  if [[ " $PROTOCOLS " == *" h1 "* ]]; then protocol_round wrk_run HTTP/1.1 "$round"; fi
  if [[ " $PROTOCOLS " == *" h2 "* ]]; then protocol_round h2_run HTTP/2 "$round"; fi
done

if (( ROUNDS > 1 )); then
  echo "== medians over $ROUNDS rounds"
  python3 - "$DIR/figures" <<'PY'
import statistics, sys
def ms(t):  # wrk prints 7.78ms, 812.00us, 1.02s
    for unit, scale in (("ms", 1), ("us", 1e-3), ("s", 1e3)):
        if t.endswith(unit):
            return float(t[:-len(unit)]) * scale
    return None
rows = {}
for line in open(sys.argv[1]):
    name, rps, p99, cpu = line.rstrip("\n").split("|")
    r = rows.setdefault(name, ([], [], []))
    if rps:
        r[0].append(float(rps))
    if p99 and ms(p99) is not None:
        r[1].append(ms(p99))
    if cpu:
        r[2].append(float(cpu))
for name, (rps, p99, cpu) in rows.items():
    line = f"{name:<34} {statistics.median(rps):12.0f} req/s" if rps else f"{name:<34} {'-':>12}"
    if p99:
        line += f"   p99 {statistics.median(p99):.2f} ms"
    if cpu:
        line += f"   server CPU {statistics.median(cpu):.1f} us/req"
    print(line)
PY
fi

if [ "$IDLE" = 0 ]; then exit 0; fi

echo "== RSS of a fresh proxy with $IDLE_CONNS idle TLS connections"
kill "$PROXY_PID"; wait "$PROXY_PID" 2>/dev/null || true
start_proxy
sleep 1
echo "proxy RSS at start: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$PROXY_PID/status)"
python3 bench/net/idle_conns.py 127.0.0.1 "$QP" "$IDLE_CONNS" "$PROXY_PID"
