#!/usr/bin/env bash
# Shows the proxy at work on this machine: installs what is missing, builds,
# then runs the backend simulator, the proxy pointed at it and simulated
# daemons on loopback, waits for the proxy's first minute flush and prints
# what happened, the proxy's ledger (scraped from its metrics listener) beside
# the backend's sums. Everything it starts is stopped on exit or Ctrl-C.
#
# Environment (all optional):
#   DEMO_BUILD_DIR   build folder (default build/release)
#   DEMO_NO_BUILD=1  use the programs already built in DEMO_BUILD_DIR
#   DEMO_DIR         folder for certificate, logs and reports (default: a new
#                    one under /tmp, kept for reading afterwards)
#   DEMO_PROXY_PORT, DEMO_BACKEND_PORT, DEMO_CONTROL_PORT, DEMO_METRICS_PORT
#                    loopback ports of the proxy, the backend simulator, its
#                    control API and the proxy's metrics listener (default
#                    18137, 18138, 18139, 18140)
#   DEMO_SECONDS     how long the daemons upload (default 20)
#   JOBS             parallel build jobs (default: the number of processors)
#   DEMO_TICK_MS     runs the test build of the proxy with this minute, in
#                    milliseconds, instead of 60 s (for tests and CI)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

BUILD=${DEMO_BUILD_DIR:-build/release}
case $BUILD in /*) ;; *) BUILD=$ROOT/$BUILD ;; esac
PROXY_PORT=${DEMO_PROXY_PORT:-18137}
BACKEND_PORT=${DEMO_BACKEND_PORT:-18138}
CONTROL_PORT=${DEMO_CONTROL_PORT:-18139}
METRICS_PORT=${DEMO_METRICS_PORT:-18140}
SECONDS_UPLOADING=${DEMO_SECONDS:-20}
TICK_MS=${DEMO_TICK_MS:-}

say() { printf 'demo: %s\n' "$*" >&2; }

# Refuse before the long steps: a port in use would only fail after the build.
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
taken=()
for p in "proxy:$PROXY_PORT" "backend simulator:$BACKEND_PORT" "backend control API:$CONTROL_PORT" \
  "proxy metrics:$METRICS_PORT"; do
  port_taken "${p##*:}" && taken+=("127.0.0.1:${p##*:} (${p%:*})")
done
if ((${#taken[@]})); then
  say "port already in use: ${taken[*]}"
  say "stop what listens there, or choose other ports with DEMO_PROXY_PORT, DEMO_BACKEND_PORT, DEMO_CONTROL_PORT," \
    "DEMO_METRICS_PORT"
  exit 1
fi

PROXY_TARGET=quorvane-proxy
[ -n "$TICK_MS" ] && PROXY_TARGET=quorvane-proxy-short-tick
if [ "${DEMO_NO_BUILD:-}" != 1 ]; then
  bash scripts/deps.sh >&2
  say "building $PROXY_TARGET and daemon_sim in $BUILD"
  # Same cache settings as the test script's release build, so that either
  # one reuses what the other built.
  cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DQV_TESTS=ON -DQV_WERROR=ON >/dev/null
  cmake --build "$BUILD" --target "$PROXY_TARGET" daemon_sim -j"${JOBS:-$(nproc)}" >&2
fi
PROXY_BIN=$BUILD/$PROXY_TARGET
SIM_BIN=$BUILD/tools/daemon_sim/daemon_sim
for b in "$PROXY_BIN" "$SIM_BIN"; do
  [ -x "$b" ] || { say "missing $b (build it, or leave DEMO_NO_BUILD unset)"; exit 1; }
done

DIR=${DEMO_DIR:-$(mktemp -d /tmp/quorvane-demo.XXXXXX)}
mkdir -p "$DIR"
PIDS_FILE=$DIR/pids
: >"$PIDS_FILE"

pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  # The proxy's graceful shutdown takes at most 10 s.
  local end=$((SECONDS + 12))
  for p in "${pids[@]}"; do
    while kill -0 "$p" 2>/dev/null && ((SECONDS < end)); do sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
trap 'stop_all' EXIT
trap 'say "interrupted, stopping"; exit 130' INT TERM HUP

started() { # name pid
  pids+=("$2")
  echo "$1 $2" >>"$PIDS_FILE"
}

wait_listening() { # port seconds
  local end=$((SECONDS + $2))
  while ((SECONDS < end)); do
    port_taken "$1" && return 0
    sleep 0.1
  done
  return 1
}

T0=$SECONDS
python3 tools/backend_sim/backend_sim.py --port "$BACKEND_PORT" --control-port "$CONTROL_PORT" \
  --cert-dir "$DIR/backend-cert" --record none >"$DIR/backend.json" 2>"$DIR/backend.log" &
started backend_sim $!
wait_listening "$CONTROL_PORT" 20 || { say "the backend simulator did not start: $DIR/backend.log"; exit 1; }

# No certificate in $DIR yet: the proxy generates a self-signed one there, as
# on a fresh installation.
proxy_args=(-listen "127.0.0.1:$PROXY_PORT" -server "https://127.0.0.1:$BACKEND_PORT" -insecure
  -cert "$DIR/proxy.crt" -private-key "$DIR/proxy.key" -hostname demo-proxy
  -metrics-listen "127.0.0.1:$METRICS_PORT")
echo "$PROXY_BIN ${proxy_args[*]}" >"$DIR/proxy.cmd"
if [ -n "$TICK_MS" ]; then
  QV_TEST_TICK_MS=$TICK_MS "$PROXY_BIN" "${proxy_args[@]}" >"$DIR/proxy.log" 2>&1 &
else
  "$PROXY_BIN" "${proxy_args[@]}" >"$DIR/proxy.log" 2>&1 &
fi
started quorvane-proxy $!
PROXY_PID=$!
wait_listening "$PROXY_PORT" 30 || { say "the proxy did not start; its log: $DIR/proxy.log"; tail -5 "$DIR/proxy.log" >&2; exit 1; }
say "proxy listening on 127.0.0.1:$PROXY_PORT, backend simulator on 127.0.0.1:$BACKEND_PORT; daemons upload for $SECONDS_UPLOADING s"

# Six servers in two environments, three applications, two per server.
"$SIM_BIN" --url "https://127.0.0.1:$PROXY_PORT" --insecure --servers 6 --apps 3 --envs 2 \
  --apps-per-server 2 --rate 3 --duration "$SECONDS_UPLOADING" --concurrency 4 --timeout 20 \
  >"$DIR/daemons.json" 2>"$DIR/daemons.log" &
started daemon_sim $!
SIM_PID=$!
wait "$SIM_PID" || { say "the daemon simulator failed: $DIR/daemons.log"; exit 1; }
T_UPLOADED=$SECONDS

# What the daemons had answered reaches the backend with the next minute
# flush; the first upload of each new server is forwarded at once.
flushes() { grep -c 'submit-aggregations ' "$DIR/proxy.log" || true; }
before=$(flushes)
if [ -n "$TICK_MS" ]; then limit=$((TICK_MS * 5 / 1000 + 10)); else limit=75; fi
say "waiting for the proxy's minute flush (at most $limit s)"
end=$((SECONDS + limit))
while (($(flushes) <= before)) && ((SECONDS < end)); do
  kill -0 "$PROXY_PID" 2>/dev/null || { say "the proxy stopped: $DIR/proxy.log"; exit 1; }
  sleep 0.2
done
(($(flushes) > before)) || { say "no minute flush within $limit s: $DIR/proxy.log"; exit 1; }

# Submissions are sent on tasks of their own: give them a moment to arrive,
# and the proxy's ledger a moment to settle them once answered.
end=$((SECONDS + 15))
while :; do
  curl -sf "http://127.0.0.1:$CONTROL_PORT/sums" >"$DIR/backend-sums.json" || true
  curl -sf "http://127.0.0.1:$METRICS_PORT/metrics" >"$DIR/proxy-metrics.txt" || true
  python3 scripts/demo_report.py --check "$DIR" && break
  ((SECONDS < end)) || break
  sleep 0.5
done

python3 scripts/demo_report.py "$DIR" --upload-seconds "$((T_UPLOADED - T0))" --total-seconds "$((SECONDS - T0))"
