#!/usr/bin/env bash
# Address detection benchmark, run on demand: one detectedAddresses run (interface lists,
# route probe, warm public-IP cache) next to raw getifaddrs and a raw connected UDP socket,
# medians over REPEATS repetitions.
#   bench/network_bench.sh [BUILD_DIR] [REPEATS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
repeats="${2:-10}"
bin="$build/network_bench"

for lib in core fetch network; do
  cmake --build "$build" --target "tw_$lib" >/dev/null
done
g++ -std=c++2b -O2 -DBOOST_ASIO_SEPARATE_COMPILATION -DBOOST_BEAST_SEPARATE_COMPILATION -DBOOST_ASIO_NO_DEPRECATED \
  -DBOOST_JSON_NO_LIB -I"$root/docker-agent" "$root/bench/network_bench.cpp" -o "$bin" \
  "$build/libtw_network.a" "$build/libtw_fetch.a" "$build/libtw_core.a" -lbenchmark -lssl -lcrypto -lpthread

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$bin" --benchmark_repetitions="$repeats" --benchmark_report_aggregates_only=true --benchmark_min_time=0.2 | tee "$out"
# One RESULT line per benchmark: its median wall time.
awk '$1 ~ /_median$/ {name = $1; sub(/_median$/, "", name); printf "RESULT\t%s median\t%s %s\t-\t-\n", name, $2, $3}' "$out"
