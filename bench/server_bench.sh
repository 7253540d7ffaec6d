#!/usr/bin/env bash
# HTTP server benchmark, run on demand: "/healthz" of serve over HTTPS/1.1 keep-alive (wrk),
# HTTP/2 (h2load) and new TLS connections (wrk with Connection: close), each as a ratio to
# nginx answering the same 15 bytes with the same ECDSA P-256 certificate, two workers like
# serve's two threads, in the same run (`openssl s_server -www` answers HTTP/1.0 without a
# length and closes, which wrk cannot count); medians over RUNS runs, the two servers taking
# turns at going first. For new connections also each server's own CPU (user + system) per
# connection, which the load of other processes on the machine disturbs less than the rate.
# Also the idle RSS of serve after start-up with no traffic.
#   bench/server_bench.sh [BUILD_DIR]   (env: RUNS=3 SECONDS_PER_RUN=5 CONNECTIONS=32)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init server_bench

build="$(cd "${1:-$bench_root/build}" && pwd)"
runs="${RUNS:-3}"
secs="${SECONDS_PER_RUN:-5}"
conns="${CONNECTIONS:-32}"
need_tools wrk h2load openssl nginx
tmp="$bench_tmp"

# serve with TLS; it makes its own P-256 pair, which nginx then uses too. No engine is needed
# for "/healthz": an empty file stands in for the socket.
touch "$tmp/engine.sock"
start_agent "$build" "$tmp/engine.sock"
sleep 1
idle_rss_kb="$(rss_kb "$agent_pid")"

start_nginx 4096 "keepalive_requests 1000000;"
ref_port="$nginx_port"

ticks_of() {  # pid...: their user + system CPU ticks together
  local p t=0
  for p in "$@"; do t=$((t + $(cpu_ticks "$p"))); done
  echo "$t"
}

wrk_rps() {  # URL [extra wrk args]: requests per second and p50/p99 latency in ms
  local out
  out="$(wrk -t2 -c"$conns" -d"${secs}s" --latency "${@:2}" "$1")"
  local rps p50 p99
  rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")"
  p50="$(awk '$1 == "50%" {print $2}' <<<"$out")"
  p99="$(awk '$1 == "99%" {print $2}' <<<"$out")"
  echo "$rps $(to_ms "$p50") $(to_ms "$p99")"
}
to_ms() {
  local v="$1"
  case "$v" in
    *us) awk -v x="${v%us}" 'BEGIN {print x / 1000}' ;;
    *ms) echo "${v%ms}" ;;
    *s) awk -v x="${v%s}" 'BEGIN {print x * 1000}' ;;
    *) echo "$v" ;;
  esac
}
h2_rps() {  # URL: requests per second over HTTP/2 (h2load)
  h2load -c"$conns" -m10 -D"$secs" "$1" 2>/dev/null | awk '/^finished in/ {print $4}'
}

declare -A samples
# One round of each measure against one server: KEY (agent or ref), PORT, PIDS (its processes).
measure() {
  local key="$1" url="https://127.0.0.1:$2/healthz" pids="$3" rps p50 p99 before
  read -r rps p50 p99 < <(wrk_rps "$url")
  samples[h1_$key]+="$rps "; samples[h1_${key}_p50]+="$p50 "; samples[h1_${key}_p99]+="$p99 "

  # shellcheck disable=SC2086  # pids: a list
  before="$(ticks_of $pids)"
  read -r rps _ _ < <(wrk_rps "$url" -H "Connection: close")
  samples[new_$key]+="$rps "
  # shellcheck disable=SC2086
  samples[new_${key}_cpu]+="$(cpu_ms_per $(($(ticks_of $pids) - before)) "$(awk -v r="$rps" -v s="$secs" 'BEGIN {printf "%d", r * s}')") "

  samples[h2_$key]+="$(h2_rps "$url") "
}
for run in $(seq 1 "$runs"); do
  if ((run % 2)); then
    measure agent "$agent_port" "$agent_pid"; measure ref "$ref_port" "$nginx_workers"
  else
    measure ref "$ref_port" "$nginx_workers"; measure agent "$agent_port" "$agent_pid"
  fi
  samples[new_ratio]+="$(ratio "$(awk '{print $NF}' <<<"${samples[new_agent]}")" "$(awk '{print $NF}' <<<"${samples[new_ref]}")") "
done

m() { tr ' ' '\n' <<<"${samples[$1]}" | grep -v '^$' | median; }
sp() { tr ' ' '\n' <<<"${samples[$1]}" | awk NF | spread "$2"; }

echo "server benchmark: $runs runs of ${secs}s, $conns connections, medians; reference nginx, 2 workers"
printf '%-34s %12s %12s %8s\n' "measure" "serve" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 keep-alive req/s" "$(m h1_agent)" "$(m h1_ref)" "$(ratio "$(m h1_agent)" "$(m h1_ref)")"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 latency p50 ms" "$(m h1_agent_p50)" "$(m h1_ref_p50)" "$(ratio "$(m h1_agent_p50)" "$(m h1_ref_p50)")"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 latency p99 ms" "$(m h1_agent_p99)" "$(m h1_ref_p99)" "$(ratio "$(m h1_agent_p99)" "$(m h1_ref_p99)")"
printf '%-34s %12s %12s %8s\n' "new TLS connections/s" "$(m new_agent)" "$(m new_ref)" "$(ratio "$(m new_agent)" "$(m new_ref)")"
printf '%-34s %12s %12s %8s\n' "server CPU ms per new connection" "$(m new_agent_cpu)" "$(m new_ref_cpu)" "$(ratio "$(m new_agent_cpu)" "$(m new_ref_cpu)")"
echo "new TLS connections, serve/nginx by round: ${samples[new_ratio]}"
printf '%-34s %12s %12s %8s\n' "HTTP/2 req/s (10 streams/conn)" "$(m h2_agent)" "$(m h2_ref)" "$(ratio "$(m h2_agent)" "$(m h2_ref)")"
echo "idle RSS of serve after start-up: ${idle_rss_kb} KiB"
result "healthz HTTPS/1.1 keep-alive req/s" "$(sp h1_agent %.0f)" "nginx $(m h1_ref) ($(ratio "$(m h1_agent)" "$(m h1_ref)"))" ">= 1.0 x nginx"
result "healthz HTTPS/1.1 latency p99 ms" "$(sp h1_agent_p99 %.2f)" "nginx $(m h1_ref_p99) ($(ratio "$(m h1_agent_p99)" "$(m h1_ref_p99)"))" "-"
result "healthz new TLS connections/s" "$(sp new_agent %.0f)" "nginx $(m new_ref) ($(ratio "$(m new_agent)" "$(m new_ref)"))" ">= 1.0 x nginx"
result "server CPU ms per new TLS connection" "$(sp new_agent_cpu %.3f)" "nginx $(m new_ref_cpu) ($(ratio "$(m new_agent_cpu)" "$(m new_ref_cpu)"))" "-"
result "healthz HTTP/2 req/s" "$(sp h2_agent %.0f)" "nginx $(m h2_ref) ($(ratio "$(m h2_agent)" "$(m h2_ref)"))" ">= 1.5 x nginx"
result "serve idle RSS KiB (no engine)" "$idle_rss_kb" - "< 4096"
