#!/usr/bin/env bash
# Whole-process inventory benchmark, run on demand: `serve` with TLS against real Docker with
# 20 and 64 running containers of its own (other running containers are counted in too).
#   - plain and extended (warm snapshot) inventory latency over HTTPS keep-alive, median and
#     p99, beside the engine's own answer times over its socket (curl --unix-socket, keep-alive)
#     measured in the same rounds; the extended one against two floors: the list plus the slower
#     of "/info" and "/version" each asked alone, and the engine's own time for the agent's
#     pattern (the list, then "/info" and "/version" at once on two keep-alive connections,
#     bench/engine_floor.py);
#   - the agent's own CPU time per request, beside prometheus-node-exporter's CPU per scrape;
#   - peak RSS of serve during RSS_REQUESTS inventory requests (half plain, half extended),
#     and RSS and RssAnon after the first 1,000 of them against the end (growth).
#   - with PANEL_SECONDS set, the agent's CPU per request while it is polled like a panel
#     polls it: one extended request a second for that many seconds at the first container
#     count, the snapshot refreshes included.
#   bench/inventory_bench.sh [BUILD_DIR] [REQUESTS per series] [ROUNDS]
#   env RSS_REQUESTS (default 10000, 0 skips the memory series), COUNTS (container counts,
#   default "20 64"), PANEL_SECONDS (default 0: no panel-like run)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init inventory_bench

build="$(cd "${1:-$bench_root/build}" && pwd)"
requests="${2:-200}"
rounds="${3:-3}"
rss_requests="${RSS_REQUESTS:-10000}"
counts="${COUNTS:-20 64}"
panel_seconds="${PANEL_SECONDS:-0}"
sock=/var/run/docker.sock
prefix="twinvbench-$$-"
need_tools curl docker awk python3

"$bench_root/scripts/engines" start >/dev/null
start_agent "$build" "$sock"
agent="$agent_pid"
echo "idle RSS: $(rss_kb "$agent") KiB"

# Seconds of COUNT engine answers for PATH over one keep-alive connection, one per line.
engine_times() {  # path count
  local sep='?'
  case "$1" in *\?*) sep='&' ;; esac
  curl -s --unix-socket "$sock" -o /dev/null -w '%{time_total}\n' "http://d$1${sep}bench=[1-$2]"
}
# Seconds of COUNT agent answers (HTTPS keep-alive); fails the bench on any status but 200.
agent_times() {  # target count
  local out
  out="$(http_times "$agent_url$1" "$2")"
  [ "$(echo "$out" | failures_of)" -eq 0 ] || die "$1: $(echo "$out" | failures_of) of $2 requests failed"
  echo "$out" | seconds_of
}
ms() { awk -v x="$1" 'BEGIN {printf "%.2f", x * 1000}'; }
anon_kb() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }

# node_exporter's CPU per scrape in the same run: the reference of the CPU target.
ne_cpu=""
start_node_exporter
if [ -n "$ne_pid" ]; then
  curl -s -o /dev/null "http://127.0.0.1:$ne_port/metrics?bench=[1-5]"
  before=$(cpu_ticks "$ne_pid")
  curl -s -o /dev/null "http://127.0.0.1:$ne_port/metrics?bench=[1-100]"
  ne_cpu=$(cpu_ms_per $(($(cpu_ticks "$ne_pid") - before)) 100)
  stop_pid "$ne_pid"
  echo "node_exporter CPU per scrape: $ne_cpu ms"
fi

started=0
grow_to() {  # count: bench containers running
  if [ "$started" -lt "$1" ]; then
    start_containers "${prefix}${started}-" $(($1 - started))
    started=$1
  fi
}

printf '%-6s %-26s %10s %10s %8s\n' containers measure median_ms p99_ms ratio
panel_done=0
for n in $counts; do
  grow_to "$n"
  running=$(curl -s --unix-socket "$sock" "http://d/containers/json?all=0" | grep -o '"Id"' | wc -l)
  agent_times /v1/inventory 10 >/dev/null                 # warm the engine pool
  agent_times "/v1/inventory?system=1" 2 >/dev/null       # CPU baseline, snapshot, samples
  : >"$bench_tmp/rounds"
  plain_all=() ext_all=()
  for r in $(seq "$rounds"); do
    list=$(engine_times "/containers/json?all=0" 50 | median)
    info=$(engine_times /info 20 | median)
    ver=$(engine_times /version 20 | median)
    pattern=$(python3 "$bench_root/bench/engine_floor.py" "$sock" 20 | median)
    before=$(cpu_ticks "$agent")
    plain=$(agent_times /v1/inventory "$requests")
    plain_cpu=$(($(cpu_ticks "$agent") - before))
    agent_times "/v1/inventory?system=1" 1 >/dev/null     # the snapshot is warm for this series
    before=$(cpu_ticks "$agent")
    ext=$(agent_times "/v1/inventory?system=1" "$requests")
    ext_cpu=$(($(cpu_ticks "$agent") - before))
    # one line per round: list info version plain_med plain_p99 ext_med ext_p99 cpu_plain cpu_ext
    #   pattern
    echo "$list $info $ver $(echo "$plain" | median) $(echo "$plain" | p99) $(echo "$ext" | median)" \
      "$(echo "$ext" | p99) $(cpu_ms_per "$plain_cpu" "$requests") $(cpu_ms_per "$ext_cpu" "$requests")" \
      "$pattern" >>"$bench_tmp/rounds"
  done
  col() { awk -v c="$1" '{print $c}' "$bench_tmp/rounds"; }
  colms() { col "$1" | sec_to_ms; }
  list=$(col 1 | median); info=$(col 2 | median); ver=$(col 3 | median)
  slowest=$(awk -v a="$info" -v b="$ver" 'BEGIN {print (a > b) ? a : b}')
  pm=$(col 4 | median); pp=$(col 5 | median); em=$(col 6 | median); ep=$(col 7 | median)
  cpu_plain=$(col 8 | median); cpu_ext=$(col 9 | median)
  floor_ext=$(awk -v a="$list" -v b="$slowest" 'BEGIN {print a + b}')
  floor_pattern=$(col 10 | median)

  printf '%-6s %-26s %10s %10s %8s\n' "$n" "(engine lists $running)" - - -
  printf '%-6s %-26s %10s %10s %8s\n' "$n" "engine list" "$(ms "$list")" - -
  printf '%-6s %-26s %10s %10s %8s\n' "$n" "engine /info, /version" "$(ms "$info"), $(ms "$ver")" - -
  printf '%-6s %-26s %10s %10s %8s\n' "$n" "plain inventory" "$(ms "$pm")" "$(ms "$pp")" "$(ratio "$pm" "$list")"
  printf '%-6s %-26s %10s %10s %8s\n' "$n" "engine list, /info+/version" "$(ms "$floor_pattern")" - -
  printf '%-6s %-26s %10s %10s %8s\n' "$n" "extended inventory" "$(ms "$em")" "$(ms "$ep")" "$(ratio "$em" "$floor_pattern")"
  printf '%-6s %-26s %10s\n' "$n" "agent CPU ms/plain" "$cpu_plain"
  printf '%-6s %-26s %10s\n' "$n" "agent CPU ms/extended" "$cpu_ext"

  result "inventory $n plain median ms" "$(colms 4 | spread)" \
    "engine list $(ms "$list") ($(ratio "$pm" "$list"))" "<= 1.3 x engine list"
  result "inventory $n plain p99 ms" "$(colms 5 | spread)" "engine list $(ms "$list") ($(ratio "$pp" "$list"))" "-"
  result "inventory $n extended median ms" "$(colms 6 | spread)" \
    "engine's pattern $(ms "$floor_pattern") ($(ratio "$em" "$floor_pattern"))" "<= 1.15 x engine's pattern"
  result "inventory $n extended median ms, old floor" "$(colms 6 | spread)" \
    "list+max(/info,/version) $(ms "$floor_ext") ($(ratio "$em" "$floor_ext"))" "-"
  result "inventory $n extended p99 ms" "$(colms 7 | spread)" \
    "list+max(/info,/version) $(ms "$floor_ext") ($(ratio "$ep" "$floor_ext"))" "-"
  result "inventory $n agent CPU ms/plain" "$(col 8 | spread %.3f)" "-" "-"
  if [ -n "$ne_cpu" ]; then
    result "inventory $n agent CPU ms/extended" "$(col 9 | spread %.3f)" \
      "node_exporter $ne_cpu/scrape ($(ratio "$cpu_ext" "$ne_cpu"))" "<= 0.1 x node_exporter"
  else
    result "inventory $n agent CPU ms/extended" "$(col 9 | spread %.3f)" "-" "<= 0.1 x node_exporter"
  fi

  if [ "$panel_seconds" -gt 0 ] && [ "$panel_done" -eq 0 ]; then
    # One extended request a second, as the panel polls: the 15 s snapshot is fetched afresh
    # about every 15 requests and counts in.
    panel_done=1
    # One keep-alive connection, as the panel's HTTP client keeps it.
    before=$(cpu_ticks "$agent")
    python3 - "$agent_port" "$bench_token" "$panel_seconds" <<'PY' || die "panel-like run failed"
import http.client, ssl, sys, time
port, token, seconds = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
conn = http.client.HTTPSConnection("127.0.0.1", port, context=ssl._create_unverified_context())
start = time.monotonic()
for i in range(seconds):
    conn.request("GET", "/v1/inventory?system=1", headers={"Authorization": "Bearer " + token})
    r = conn.getresponse()
    r.read()
    if r.status != 200:
        sys.exit("status %d" % r.status)
    time.sleep(max(0.0, start + i + 1 - time.monotonic()))
PY
    panel_cpu=$(cpu_ms_per $(($(cpu_ticks "$agent") - before)) "$panel_seconds")
    printf '%-6s %-26s %10s\n' "$n" "agent CPU ms/extended 1/s" "$panel_cpu"
    result "inventory $n agent CPU ms/extended, 1 a second for $panel_seconds s" "$panel_cpu" \
      "node_exporter ${ne_cpu:-?}/scrape" "<= 1.0"
  fi
done
[ "$rss_requests" -gt 0 ] || exit 0

# Memory over a long series with 64 containers: half plain, half extended, in blocks of 100.
first=1000
[ "$rss_requests" -lt "$first" ] && first="$rss_requests"
done_count=0
rss_first="" anon_first=""
while [ "$done_count" -lt "$rss_requests" ]; do
  agent_times /v1/inventory 50 >/dev/null
  agent_times "/v1/inventory?system=1" 50 >/dev/null
  done_count=$((done_count + 100))
  if [ -z "$rss_first" ] && [ "$done_count" -ge "$first" ]; then
    rss_first=$(rss_kb "$agent")
    anon_first=$(anon_kb "$agent")
  fi
done
rss_end=$(rss_kb "$agent")
anon_end=$(anon_kb "$agent")
peak=$(hwm_kb "$agent")
echo "after $first requests: RSS $rss_first KiB, RssAnon $anon_first KiB"
echo "after $done_count requests: RSS $rss_end KiB, RssAnon $anon_end KiB, peak RSS $peak KiB"
result "inventory peak RSS KiB ($done_count requests)" "$peak" "-" "< 8192"
result "inventory RssAnon growth KiB (request $first to $done_count)" "$((anon_end - anon_first))" \
  "RssAnon $anon_first at request $first" "0"
result "inventory RSS growth KiB (request $first to $done_count)" "$((rss_end - rss_first))" \
  "RSS $rss_first at request $first" "0"
