#!/usr/bin/env bash
# Hostile HTTP/2 clients against serve, run on demand, each for a bounded time:
# 1. CONNECTIONS connections, each keeping STREAMS POST "/healthz" streams with 1 MiB bodies
#    open while advertising a zero initial window (no answer can leave): peak RSS beside idle
#    RSS, and RSS once the connections are gone.
# 2. Header compression amplification: HPACK_CONNECTIONS connections sending 16 KB HEADERS
#    frames that name a stored 4,000-byte value thousands of times: the agent's CPU time and
#    the latency of a normal "/healthz" request meanwhile, beside the same request at rest.
#   bench/hostile_bench.sh [BUILD_DIR]
#   (env: SECONDS_PER_ATTACK=10 CONNECTIONS=6 STREAMS=100 HPACK_CONNECTIONS=2)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init hostile_bench

build="$(cd "${1:-$bench_root/build}" && pwd)"
secs="${SECONDS_PER_ATTACK:-10}"
conns="${CONNECTIONS:-6}"
streams="${STREAMS:-100}"
hpack_conns="${HPACK_CONNECTIONS:-2}"
need_tools g++ curl
client="$bench_tmp/hostile_client"
g++ -std=c++2b -O2 "$bench_root/bench/hostile_client.cpp" -o "$client" -lnghttp2 -lssl -lcrypto -lpthread

touch "$bench_tmp/engine.sock"
start_agent "$build" "$bench_tmp/engine.sock"
sleep 2
idle_kb="$(rss_kb "$agent_pid")"
mib() { awk -v k="$1" 'BEGIN {printf "%.1f", k / 1024}'; }

# healthz_ms COUNT: one /healthz over HTTP/2 per line, in milliseconds
healthz_ms() {
  local _
  for _ in $(seq "$1"); do
    curl -sk --http2 -o /dev/null --max-time 10 -w '%{time_total}\n' "$agent_url/healthz" || echo 10
    sleep 0.2
  done | sec_to_ms
}

# ---- 1: request bodies behind a shut window
"$client" bodies "$agent_port" "$conns" "$streams" "$secs" >"$bench_tmp/bodies.out" &
client_pid=$!
bench_pids+=("$client_pid")
peak_kb="$idle_kb"
while kill -0 "$client_pid" 2>/dev/null; do
  now_kb="$(rss_kb "$agent_pid")"
  [ "$now_kb" -gt "$peak_kb" ] && peak_kb="$now_kb"
  sleep 0.1
done
wait "$client_pid" || true
sleep 3
after_kb="$(rss_kb "$agent_pid")"
sent="$(awk '$1 == "bytes_sent" {printf "%.0f", $2 / 1048576}' "$bench_tmp/bodies.out")"
opened="$(awk '$1 == "streams" {print $2}' "$bench_tmp/bodies.out")"
echo "bodies: $conns connections x $streams streams, zero window, ${secs}s: $sent MiB sent on $opened streams"
echo "  RSS idle $(mib "$idle_kb") MiB, peak $(mib "$peak_kb") MiB, 3 s after $(mib "$after_kb") MiB"
kill -0 "$agent_pid" || die "serve died under the bodies attack"
result "bodies attack: peak RSS" "$(mib "$peak_kb") MiB" "idle $(mib "$idle_kb") MiB" "< 40 MiB"
result "bodies attack: RSS 3 s after" "$(mib "$after_kb") MiB" "idle $(mib "$idle_kb") MiB" "-"

# ---- 2: header compression amplification
rest_ms="$(healthz_ms 5 | median)"
cpu_before="$(cpu_ticks "$agent_pid")"
"$client" hpack "$agent_port" "$hpack_conns" "$secs" >"$bench_tmp/hpack.out" &
client_pid=$!
bench_pids+=("$client_pid")
sleep 1
during_ms="$(healthz_ms 5 | median)"
wait "$client_pid" || true
cpu_after="$(cpu_ticks "$agent_pid")"
kill -0 "$agent_pid" || die "serve died under the hpack attack"
cpu_ms="$(awk -v t="$((cpu_after - cpu_before))" -v hz="$(clk_tck)" 'BEGIN {printf "%.0f", t * 1000 / hz}')"
hp_mb="$(awk '$1 == "bytes_sent" {printf "%.1f", $2 / 1e6}' "$bench_tmp/hpack.out")"
hp_streams="$(awk '$1 == "streams" {print $2}' "$bench_tmp/hpack.out")"
hp_conns="$(awk '$1 == "connections" {print $2}' "$bench_tmp/hpack.out")"
per_conn="$(awk -v c="$cpu_ms" -v n="$hp_conns" 'BEGIN {if (n > 0) printf "%.1f", c / n; else print "n/a"}')"
# (Bytes are counted as the client writes them; what the server closes on unread is in there.)
echo "hpack: $hpack_conns connections at a time, ${secs}s: $hp_mb MB written in $hp_streams header blocks on $hp_conns connections"
echo "  agent CPU $cpu_ms ms ($per_conn ms per connection); /healthz median $during_ms ms during, $rest_ms ms at rest"
result "hpack attack: agent CPU" "$cpu_ms ms in ${secs} s" "$hp_conns connections, $hp_mb MB written" "-"
result "hpack attack: /healthz during" "$during_ms ms" "$rest_ms ms at rest" "-"
