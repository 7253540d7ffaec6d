#!/usr/bin/env bash
# Engine client benchmark, run on demand: starts 20 and then 64 busybox web containers in
# Docker (and Podman), and compares dockerContainers + servicesFrom with the engine's own
# answer time over its socket (curl) in the same run. Medians over REPEATS calls.
#   bench/engine_bench.sh [BUILD_DIR] [REPEATS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repeats="${2:-30}"
prefix="twbench-$$-"
bin="$build/engine_bench"

"$root/scripts/engines" start

# Built against the agent's area libraries of BUILD_DIR.
for lib in core fetch docker network discovery; do
  cmake --build "$build" --target "tw_$lib" >/dev/null
done
g++ -std=c++2b -O2 -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
  -DBOOST_JSON_NO_LIB -I"$root/docker-agent" "$root/bench/engine_bench.cpp" -o "$bin" \
  "$build/libtw_discovery.a" "$build/libtw_network.a" "$build/libtw_fetch.a" "$build/libtw_docker.a" "$build/libtw_core.a" \
  -lssl -lcrypto -lpthread

out="$(mktemp)"
cleanup() {
  docker ps -aq --filter "name=^$prefix" | xargs -r docker rm -f >/dev/null 2>&1 || true
  podman ps -aq --filter "name=^$prefix" | xargs -r podman rm -f -t 0 >/dev/null 2>&1 || true
  rm -f "$out"
}
trap cleanup EXIT

podman_run="podman run -d --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=1024:1024"
count=0
for total in 20 64; do
  while [ $count -lt $total ]; do
    docker run -d --name "$prefix$count" -p 80 --label tidewharf.bench=yes \
      tidewharf-test-busybox busybox httpd -f -p 80 -h / >/dev/null
    $podman_run --name "$prefix$count" -p 80 --label tidewharf.bench=yes \
      tidewharf-test-busybox busybox httpd -f -p 80 -h / >/dev/null 2>&1
    count=$((count + 1))
  done
  for sock in /var/run/docker.sock /run/podman/podman.sock; do
    echo "== $total containers, $sock"
    "$bin" "$sock" "$repeats" | tee "$out" || echo "engine_bench failed for $sock"
    awk -v n="$total" -v e="$(basename "$sock" .sock)" '
      /^dockerContainers\+servicesFrom median/ {o = $3}
      /^curl --unix-socket median/ {r = $4}
      /^ratio/ {q = $2}
      END {if (o != "") printf "RESULT\tengine list+services %s containers %s median ms\t%s\tcurl %s (%s)\t-\n", n, e, o, r, q}' "$out"
  done
done
