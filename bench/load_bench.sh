#!/usr/bin/env bash
# Load tests of `serve` (TLS, real Docker with CONTAINERS running containers), run on demand,
# loopback only, each bounded in count and time, in this order so that the soak starts from
# a fresh process:
#  1. REQUESTS plain inventory requests over HTTPS/1.1 keep-alive (h2load, KEEPALIVE_CONNECTIONS
#     connections) in CHUNKS parts after WARMUP requests: RSS and descriptors at every chunk
#     boundary, which should stay flat (stopped after SOAK_MAX_SECONDS when the engine is slow);
#  2. NEW_CONNECTIONS new TLS connections (h2load, "Connection: close", NEW_PARALLEL at a
#     time) to "/healthz": rate, connect time, RSS and descriptors after;
#  3. slowloris: slowhttptest holds SLOW_CONNECTIONS slow-header connections, opened anew
#     whenever serve cuts them, for SLOW_SECONDS, while a normal client polls "/healthz" and
#     "/v1/inventory" with a new connection each time; its p99 beside the same poll without the
#     attack, and serve's RSS and descriptors before, at peak and after.
#   bench/load_bench.sh [BUILD_DIR]
#   env: CONTAINERS=20 SLOW_CONNECTIONS=1000 SLOW_RATE=1000 SLOW_SECONDS=30 BASE_SECONDS=10
#        POLL_INTERVAL=0.2 REQUESTS=100000 CHUNKS=10 WARMUP=2000 KEEPALIVE_CONNECTIONS=2
#        SOAK_MAX_SECONDS=600 NEW_CONNECTIONS=10000 NEW_PARALLEL=8 NEW_MAX_SECONDS=300
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init load_bench

build="$(cd "${1:-$bench_root/build}" && pwd)"
containers="${CONTAINERS:-20}"
slow_conns="${SLOW_CONNECTIONS:-1000}"
slow_rate="${SLOW_RATE:-1000}"
slow_secs="${SLOW_SECONDS:-30}"
base_secs="${BASE_SECONDS:-10}"
poll_interval="${POLL_INTERVAL:-0.2}"
requests="${REQUESTS:-100000}"
chunks="${CHUNKS:-10}"
warmup="${WARMUP:-2000}"
ka_conns="${KEEPALIVE_CONNECTIONS:-2}"
soak_secs="${SOAK_MAX_SECONDS:-600}"
new_conns="${NEW_CONNECTIONS:-10000}"
new_parallel="${NEW_PARALLEL:-8}"
new_secs="${NEW_MAX_SECONDS:-300}"
need_tools curl h2load slowhttptest docker

# serve and slowhttptest each hold one descriptor per connection.
want_fds=$((slow_conns * 2 + 1024))
[ "$(ulimit -n)" -ge "$want_fds" ] || ulimit -n "$want_fds" 2>/dev/null ||
  ulimit -n "$(ulimit -Hn)" || true
[ "$(ulimit -n)" -gt "$slow_conns" ] || die "open-file limit $(ulimit -n) is below $slow_conns connections"

echo "load benchmark: serve with TLS, Docker with $containers containers"
start_containers "twload-$$-" "$containers"
start_agent "$build" /var/run/docker.sock
http_times "$agent_url/v1/inventory" 20 >/dev/null
http_times "$agent_url/v1/inventory?system=1" 3 >/dev/null
sleep 1
idle_rss=$(rss_kb "$agent_pid")
idle_fds=$(fd_count "$agent_pid")
echo "serve after warm-up: RSS $idle_rss KiB, $idle_fds descriptors"

# --- 1. keep-alive soak -------------------------------------------------------------------

per_chunk=$(( (requests + chunks - 1) / chunks ))
h2load_h1 "$bench_tmp/warmup" 300 "$agent_url/v1/inventory" "$warmup" "$ka_conns"
sleep 0.5
ka_rss0=$(rss_kb "$agent_pid")
ka_fds0=$(fd_count "$agent_pid")
ka_tcp0=$(tcp_count "$agent_pid")
: >"$bench_tmp/checkpoints"
answered=0 ok=0 means="" maxes="" cut=""
cpu0=$(cpu_ticks "$agent_pid")
deadline=$((SECONDS + soak_secs))
while [ "$answered" -lt "$requests" ]; do
  if [ $SECONDS -ge $deadline ]; then cut=" (cut at ${soak_secs}s)"; break; fi
  n=$per_chunk
  [ $((answered + n)) -le "$requests" ] || n=$((requests - answered))
  h2load_h1 "$bench_tmp/chunk" $((deadline - SECONDS)) "$agent_url/v1/inventory" "$n" "$ka_conns"
  d=$(h2_done "$bench_tmp/chunk")
  if [ "$d" -eq 0 ]; then  # stopped by the deadline (or h2load could not connect)
    cut=" (cut at ${soak_secs}s)"
    break
  fi
  answered=$((answered + d))
  ok=$((ok + $(h2_ok "$bench_tmp/chunk")))
  means+="$(h2_ms "$bench_tmp/chunk" mean) "
  maxes+="$(h2_ms "$bench_tmp/chunk" max) "
  sleep 0.2  # let serve close the finished connections
  echo "$answered $(rss_kb "$agent_pid") $(fd_count "$agent_pid") $(tcp_count "$agent_pid")" >>"$bench_tmp/checkpoints"
done
cpu1=$(cpu_ticks "$agent_pid")
[ -s "$bench_tmp/checkpoints" ] || echo "0 $ka_rss0 $ka_fds0 $ka_tcp0" >"$bench_tmp/checkpoints"
ka_rss1=$(tail -n 1 "$bench_tmp/checkpoints" | awk '{print $2}')
ka_fds1=$(tail -n 1 "$bench_tmp/checkpoints" | awk '{print $3}')
ka_tcp1=$(tail -n 1 "$bench_tmp/checkpoints" | awk '{print $4}')
ka_max=$(awk '$2 > m {m = $2} END {print m + 0}' "$bench_tmp/checkpoints")
ka_mean=$(tr ' ' '\n' <<<"$means" | awk NF | spread %.2f)
ka_worst=$(tr ' ' '\n' <<<"$maxes" | awk NF | sort -g | tail -n 1)

echo
echo "keep-alive: plain inventory requests over $ka_conns HTTPS/1.1 connection(s) per chunk of $per_chunk," \
  "after $warmup warm-up ones: $answered of $requests done$cut"
echo "  $ok answered 200 ($((answered - ok)) not), mean latency per chunk $ka_mean ms, slowest $ka_worst ms," \
  "serve CPU $(cpu_ms_per $((cpu1 - cpu0)) "$((answered > 0 ? answered : 1))") ms/request${cut:+ (overstated by the cut chunk)}"
printf '  %-12s %10s %12s %12s\n' requests RSS_KiB descriptors TCP_sockets
printf '  %-12s %10s %12s %12s\n' "warm-up" "$ka_rss0" "$ka_fds0" "$ka_tcp0"
while read -r r k f t; do printf '  %-12s %10s %12s %12s\n' "$r" "$k" "$f" "$t"; done <"$bench_tmp/checkpoints"
result "keep-alive $answered inventory$cut: RSS growth KiB after warm-up" \
  "$((ka_rss1 - ka_rss0)) ($ka_rss0 -> $ka_rss1, max $ka_max)" - "flat"
result "keep-alive $answered inventory$cut: fd growth" "$((ka_fds1 - ka_fds0)) ($ka_fds0 -> $ka_fds1; TCP $ka_tcp0 -> $ka_tcp1)" - "0"
result "keep-alive inventory mean latency ms, per chunk" "$ka_mean" "$((answered - ok)) not 200" "-"

# --- 2. new TLS connections ---------------------------------------------------------------

nc_rss0=$(rss_kb "$agent_pid")
nc_fds0=$(fd_count "$agent_pid")
nc_tcp0=$(tcp_count "$agent_pid")
cpu0=$(cpu_ticks "$agent_pid")
h2load_h1 "$bench_tmp/newconns" "$new_secs" "$agent_url/healthz" "$new_conns" "$new_parallel" -H "Connection: close"
cpu1=$(cpu_ticks "$agent_pid")
sleep 0.5
nc_rss1=$(rss_kb "$agent_pid")
nc_fds1=$(fd_count "$agent_pid")
nc_tcp1=$(tcp_count "$agent_pid")
nc_ok=$(h2_ok "$bench_tmp/newconns")
nc_rate=$(h2_rate "$bench_tmp/newconns")

echo
echo "new connections: $new_conns TLS connections with one \"/healthz\" each (\"Connection: close\"), $new_parallel at a time"
echo "  $nc_ok answered 200 ($((new_conns - nc_ok)) not), $nc_rate connections/s," \
  "connect mean $(h2_ms "$bench_tmp/newconns" mean connect) ms, max $(h2_ms "$bench_tmp/newconns" max connect) ms," \
  "serve CPU $(cpu_ms_per $((cpu1 - cpu0)) "$new_conns") ms/connection"
echo "  serve RSS $nc_rss0 -> $nc_rss1 KiB, descriptors $nc_fds0 -> $nc_fds1 (TCP $nc_tcp0 -> $nc_tcp1); peak RSS so far $(hwm_kb "$agent_pid") KiB"
result "new TLS connections: $new_conns, conn/s" "$nc_rate" "$((new_conns - nc_ok)) failed" "-"
result "new TLS connections: RSS KiB, fds (TCP) after; before" "$nc_rss1, $nc_fds1 ($nc_tcp1); $nc_rss0, $nc_fds0 ($nc_tcp0)" - "fds back to before"

# --- 3. slowloris -------------------------------------------------------------------------

# The normal client: one new connection per poll, alternating the two paths, for SECONDS.
poll() {  # seconds out
  local end=$((SECONDS + $1)) n=0 path
  while [ $SECONDS -lt "$end" ]; do
    if [ $((n % 2)) -eq 0 ]; then path=/healthz; else path=/v1/inventory; fi
    curl -sk --http1.1 -o /dev/null --max-time 5 -H "Authorization: Bearer $bench_token" \
      -w "%{http_code} %{time_total} $path\n" "$agent_url$path" >>"$2" || true
    n=$((n + 1))
    sleep "$poll_interval"
  done
}

# RSS and descriptors of serve once a second until the flag file goes.
sample() {  # out flag
  while [ -e "$2" ]; do
    echo "$(rss_kb "$agent_pid") $(fd_count "$agent_pid")" >>"$1"
    sleep 1
  done
}

# slowhttptest ends a round once serve has cut every connection; rounds follow each other
# until the deadline.
slowloris() {  # seconds
  local end=$((SECONDS + $1)) round=0 left
  while :; do
    left=$((end - SECONDS))
    [ "$left" -gt 0 ] || break
    round=$((round + 1))
    timeout $((left + 10)) slowhttptest -H -c "$slow_conns" -r "$slow_rate" -i 1 -l "$left" -p 3 \
      -u "$agent_url/" -g -o "$bench_tmp/slow$round" >"$bench_tmp/slow$round.log" 2>&1 &
    track_pid $!
    wait $! || true
    [ -s "$bench_tmp/slow$round.csv" ] || { echo "slowhttptest did not run:" >&2; tail -n 5 "$bench_tmp/slow$round.log" >&2; break; }
  done
  echo "$round" >"$bench_tmp/slow.rounds"
}

poll "$base_secs" "$bench_tmp/poll-base"
slow_rss0=$(rss_kb "$agent_pid")
slow_fds0=$(fd_count "$agent_pid")

touch "$bench_tmp/sampling"
sample "$bench_tmp/samples" "$bench_tmp/sampling" &
sampler=$!
bench_pids+=("$sampler")
slowloris "$slow_secs" &
attack=$!
bench_pids+=("$attack")
sleep 2  # let the first connections pile up
poll "$((slow_secs - 2))" "$bench_tmp/poll-attack"
wait "$attack" || true
for _ in $(seq 100); do  # serve drops the last slow connections within its header timeout
  [ "$(fd_count "$agent_pid")" -le "$slow_fds0" ] && break
  sleep 0.1
done
rm -f "$bench_tmp/sampling"
wait "$sampler" || true
after_rss=$(rss_kb "$agent_pid")
after_fds=$(fd_count "$agent_pid")

rounds=$(cat "$bench_tmp/slow.rounds" 2>/dev/null || echo 0)
held=$(cat "$bench_tmp"/slow*.csv 2>/dev/null | awk -F, '$1 ~ /^[0-9]+$/ && $4 > m {m = $4} END {print m + 0}')
echo "$after_rss $after_fds" >>"$bench_tmp/samples"
peak_rss=$(awk '$1 > m {m = $1} END {print m + 0}' "$bench_tmp/samples")
peak_fds=$(awk '$2 > m {m = $2} END {print m + 0}' "$bench_tmp/samples")
base_p99=$(seconds_of <"$bench_tmp/poll-base" | p99 | sec_to_ms)
base_med=$(seconds_of <"$bench_tmp/poll-base" | median | sec_to_ms)
att_p99=$(seconds_of <"$bench_tmp/poll-attack" | p99 | sec_to_ms)
att_med=$(seconds_of <"$bench_tmp/poll-attack" | median | sec_to_ms)
att_fail=$(failures_of <"$bench_tmp/poll-attack")
att_n=$(wc -l <"$bench_tmp/poll-attack")
path_p99() { awk -v p="$1" '$3 == p {print $2}' "$bench_tmp/poll-attack" | p99 | sec_to_ms; }

echo
echo "slowloris: $slow_conns slow-header connections at $slow_rate/s, $rounds rounds in ${slow_secs}s;"
echo "  at most $held connected at once (slowhttptest), serve peaked at $peak_fds descriptors"
printf '  %-34s %10s %10s\n' "normal client (new connection)" median_ms p99_ms
printf '  %-34s %10s %10s\n' "without the attack" "$base_med" "$base_p99"
printf '  %-34s %10s %10s\n' "under the attack, both paths" "$att_med" "$att_p99"
printf '  %-34s %10s %10s\n' "  /healthz" - "$(path_p99 /healthz)"
printf '  %-34s %10s %10s\n' "  /v1/inventory" - "$(path_p99 /v1/inventory)"
echo "  failed polls: $att_fail of $att_n; serve RSS $slow_rss0 -> peak $peak_rss -> after $after_rss KiB;" \
  "descriptors $slow_fds0 -> peak $peak_fds -> after $after_fds"
result "slowloris $slow_conns conns: normal client p99 ms" "$att_p99" "no attack $base_p99 ($(ratio "$att_p99" "$base_p99"))" "< 1000"
result "slowloris: failed normal polls" "$att_fail of $att_n" - "0"
result "slowloris: serve RSS KiB peak (before, after)" "$peak_rss ($slow_rss0, $after_rss)" - "bounded"
result "slowloris: serve fds peak (before, after)" "$peak_fds ($slow_fds0, $after_fds)" "slowhttptest held $held" "back to before"
