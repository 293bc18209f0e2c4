#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the benchmarks and the
# Debian package need.
set -euo pipefail
PKGS=(
  build-essential cmake pkg-config git
  libssl-dev openssl
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libnghttp2-dev libcurl4-openssl-dev libsimdjson-dev libre2-dev
  zlib1g-dev libdeflate-dev uuid-dev libfmt-dev libjemalloc-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev clang-format-16 clang-tidy-16
  curl nghttp2-client wrk python3
  # promtool: the end-to-end tests check what /metrics renders with it; and a
  # Prometheus server scrapes the proxy in one of them
  prometheus
  dpkg-dev file adduser groff-base systemd
)
missing=()
for p in "${PKGS[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
