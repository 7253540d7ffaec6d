#!/usr/bin/env bash
# Host metrics and container state benchmark, run on demand: CPU time of one warm collect,
# then the wall time of one uncached snapshot fetch for 20 and 64 running containers in
# Docker, as a ratio to the engine's floor (the same inspect+stats requests with curl,
# 8 at a time) measured in the same run. Medians over REPEATS.
#   bench/metrics_bench.sh [BUILD_DIR] [REPEATS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repeats="${2:-15}"
prefix="twmetrics-$$-"
bin="$build/metrics_bench"
sock=/var/run/docker.sock

"$root/scripts/engines" start

for lib in core fetch network docker discovery system containers; do
  cmake --build "$build" --target "tw_$lib" >/dev/null
done
g++ -std=c++2b -O2 -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
  -DBOOST_JSON_NO_LIB -I"$root/docker-agent" "$root/bench/metrics_bench.cpp" -o "$bin" \
  "$build/libtw_containers.a" "$build/libtw_system.a" "$build/libtw_discovery.a" "$build/libtw_network.a" "$build/libtw_fetch.a" \
  "$build/libtw_docker.a" "$build/libtw_core.a" -lssl -lcrypto -lpthread

out="$(mktemp)"
cleanup() {
  docker ps -aq --filter "name=^$prefix" | xargs -r docker rm -f >/dev/null 2>&1 || true
  rm -f "$out"
}
# RESULT lines from the program's own lines
results() {
  awk '
    /^collect sock=/ {sub(/:$/, "", $2); printf "RESULT\tcollect %s median CPU ms\t%s\twall %s ms\t-\n", $2, $5, $9}
    /^snapshot / {sub(/,$/, "", $5); sub(/,$/, "", $9); printf "RESULT\tcontainer snapshot %s containers median ms\t%s\tcurl floor %s (%s)\t-\n", $2, $5, $9, $13}' "$out"
}
trap cleanup EXIT

"$bin" collect "" "$repeats" | tee "$out"
results
"$bin" collect "$sock" "$repeats" | tee "$out"
results

ids=()
for total in 20 64; do
  while [ ${#ids[@]} -lt $total ]; do
    id=$(docker run -d --name "$prefix${#ids[@]}" tidewharf-test-busybox sleep 3600)
    ids+=("${id:0:12}")
  done
  "$bin" snapshot "$sock" "$repeats" "${ids[@]}" | tee "$out"
  results
done
