#!/usr/bin/env bash
# Load benchmark of the HTTPS server against nginx on this machine, same
# certificate, same run. Not a test: prints figures for the issue note.
#   bash bench/net/load.sh [build-dir]     (default build/release)
# Env: DURATION (s, default 10), CONNS (default 64), THREADS (wrk threads, 2),
#      IDLE_CONNS (default 1000), NGINX_WORKERS (default: number of processors).
# Needs: wrk, h2load (nghttp2-client), nginx (nginx-light), openssl, python3.
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
THREADS=${THREADS:-2}
IDLE_CONNS=${IDLE_CONNS:-1000}
NGINX_WORKERS=${NGINX_WORKERS:-$(nproc)}
BIN=$BUILD/quorvane-proxy
BENCH=$BUILD/bench/net_bench_server
[ -x "$BIN" ] && [ -x "$BENCH" ] || { echo "build $BIN and $BENCH first (cmake --build $BUILD --target quorvane-proxy net_bench_server)"; exit 1; }
for t in wrk h2load nginx openssl python3; do command -v $t >/dev/null || { echo "missing $t"; exit 1; }; done

DIR=$(mktemp -d /tmp/qv-bench.XXXXXX)
cleanup() {
  [ -n "${PROXY_PID:-}" ] && kill "$PROXY_PID" 2>/dev/null || true
  [ -n "${BENCH_PID:-}" ] && kill "$BENCH_PID" 2>/dev/null || true
  [ -f "$DIR/nginx.pid" ] && kill "$(cat "$DIR/nginx.pid")" 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$DIR/key.pem" -out "$DIR/cert.pem" -days 2 \
  -subj /CN=localhost -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" 2>/dev/null

QP=$(free_port)
"$BIN" -listen 127.0.0.1:$QP -cert "$DIR/cert.pem" -private-key "$DIR/key.pem" \
  -server https://127.0.0.1:9 -hostname bench >"$DIR/proxy.log" 2>&1 &
PROXY_PID=$!
BP=$(free_port)
"$BENCH" "$BP" "$DIR/cert.pem" "$DIR/key.pem" &
BENCH_PID=$!
NP=$(free_port)
sed -e "s|@DIR@|$DIR|g" -e "s|@PORT@|$NP|g" -e "s|@CERT@|$DIR/cert.pem|g" -e "s|@KEY@|$DIR/key.pem|g" \
  -e "s|@WORKERS@|$NGINX_WORKERS|g" bench/net/nginx.conf.in >"$DIR/nginx.conf"
nginx -c "$DIR/nginx.conf" -p "$DIR" -e "$DIR/nginx-error.log" 2>/dev/null || nginx -c "$DIR/nginx.conf" -p "$DIR"
sleep 1

wrk_run() { # name url
  local out
  out=$(wrk -t"$THREADS" -c"$CONNS" -d"${DURATION}s" --latency "$2" 2>&1)
  local rps p99
  rps=$(echo "$out" | awk '/Requests\/sec/ {print $2}')
  p99=$(echo "$out" | awk '$1=="99%" {print $2}')
  printf '%-34s %12s req/s   p99 %s\n' "$1" "$rps" "$p99"
}
h2_run() { # name url
  local out
  out=$(h2load -D "$DURATION" -c "$CONNS" -t "$THREADS" -m 10 "$2" 2>&1)
  local rps
  rps=$(echo "$out" | awk '/^finished in/ {print $4}')
  printf '%-34s %12s req/s   (h2load, 10 streams/conn) %s\n' "$1" "$rps" "$(echo "$out" | awk '/time for request:/ {print "mean " $6 ", max " $5}')"
}

echo "== $(nproc) processors; $CONNS connections, ${DURATION}s each; nginx $NGINX_WORKERS workers"
# Rounds alternate the servers so that a busy moment of the machine does not
# fall on one of them only.
for round in 1 2; do
  echo "-- round $round"
  wrk_run "HTTP/1.1 trivial route 200 (frame)" "https://127.0.0.1:$BP/ok"
  wrk_run "HTTP/1.1 proxy 404" "https://127.0.0.1:$QP/nope"
  wrk_run "HTTP/1.1 nginx 404" "https://127.0.0.1:$NP/nope"
  h2_run "HTTP/2 trivial route 200 (frame)" "https://127.0.0.1:$BP/ok"
  h2_run "HTTP/2 proxy 404" "https://127.0.0.1:$QP/nope"
  h2_run "HTTP/2 nginx 404" "https://127.0.0.1:$NP/nope"
done

echo "== RSS of a fresh proxy with $IDLE_CONNS idle TLS connections"
kill "$PROXY_PID"; wait "$PROXY_PID" 2>/dev/null || true
QP=$(free_port)
"$BIN" -listen 127.0.0.1:$QP -cert "$DIR/cert.pem" -private-key "$DIR/key.pem" \
  -server https://127.0.0.1:9 -hostname bench >"$DIR/proxy.log" 2>&1 &
PROXY_PID=$!
sleep 1
echo "proxy RSS at start: $(awk '/VmRSS/ {print $2 " kB"}' /proc/$PROXY_PID/status)"
python3 bench/net/idle_conns.py 127.0.0.1 "$QP" "$IDLE_CONNS" "$PROXY_PID"
