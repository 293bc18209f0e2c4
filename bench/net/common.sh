# Sourced by load.sh and cpu.sh from the repository root, with BUILD set.
# Checks the binaries and tools, makes a folder ($DIR) with a fresh certificate
# and defines start_servers, start_proxy and server_ticks. Everything started
# here is stopped when the script exits.
BIN=$BUILD/quorvane-proxy
BENCH=$BUILD/bench/net_bench_server
[ -x "$BIN" ] && [ -x "$BENCH" ] || { echo "build $BIN and $BENCH first (cmake --build $BUILD --target quorvane-proxy net_bench_server)"; exit 1; }
for t in wrk h2load nginx openssl python3; do command -v $t >/dev/null || { echo "missing $t"; exit 1; }; done

DIR=$(mktemp -d "/tmp/qv-$(basename "$0" .sh).XXXXXX")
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

# The proxy on a free port: QP, PROXY_PID; its output in $DIR/proxy.log.
start_proxy() {
  QP=$(free_port)
  "$BIN" -listen 127.0.0.1:$QP -cert "$DIR/cert.pem" -private-key "$DIR/key.pem" \
    -server https://127.0.0.1:9 -hostname bench >"$DIR/proxy.log" 2>&1 &
  PROXY_PID=$!
}

# start_servers nginx-workers: the proxy (QP, PROXY_PID), net_bench_server
# (BP, BENCH_PID) and nginx (NP, master's pid NGINX_MASTER), ready to load.
start_servers() {
  start_proxy
  BP=$(free_port)
  "$BENCH" "$BP" "$DIR/cert.pem" "$DIR/key.pem" &
  BENCH_PID=$!
  NP=$(free_port)
  sed -e "s|@DIR@|$DIR|g" -e "s|@PORT@|$NP|g" -e "s|@CERT@|$DIR/cert.pem|g" -e "s|@KEY@|$DIR/key.pem|g" \
    -e "s|@WORKERS@|$1|g" bench/net/nginx.conf.in >"$DIR/nginx.conf"
  nginx -c "$DIR/nginx.conf" -p "$DIR" -e "$DIR/nginx-error.log" 2>/dev/null || nginx -c "$DIR/nginx.conf" -p "$DIR"
  sleep 1
  NGINX_MASTER=$(cat "$DIR/nginx.pid")
}

# CPU time (user + system, all threads) the given processes used, in clock ticks.
server_ticks() {
  local t=0 p
  for p in "$@"; do t=$((t + $(awk '{print $14 + $15}' "/proc/$p/stat"))); done
  echo "$t"
}
