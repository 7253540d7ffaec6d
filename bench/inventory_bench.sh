#!/usr/bin/env bash
# Whole-process inventory benchmark, run on demand: `serve` with TLS against real Docker with
# 20 and 64 running containers. Plain and extended (warm snapshot) latency over HTTPS keep-alive,
# the agent's own CPU time per request and its peak RSS, each beside the engine's own answer
# times over its socket measured in the same run.
#   bench/inventory_bench.sh [BUILD_DIR] [REQUESTS]
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
requests="${2:-200}"
bin="$build/tidewharf-docker-agent"
sock=/var/run/docker.sock
prefix="twinvbench-$$-"
work="$(mktemp -d)"
token=bench0123456789abcdef0123456789abcdef
port=$((20000 + RANDOM % 20000))

"$root/scripts/engines" start >/dev/null

cleanup() {
  [ -n "${agent:-}" ] && kill "$agent" 2>/dev/null && wait "$agent" 2>/dev/null
  docker ps -aq --filter "name=^$prefix" | xargs -r docker rm -f >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

# median of the numbers on stdin
median() { sort -g | awk '{a[NR]=$1} END {if (NR==0) {print "nan"} else if (NR%2) {print a[(NR+1)/2]} else {print (a[NR/2]+a[NR/2+1])/2}}'; }
p99() { sort -g | awk '{a[NR]=$1} END {i=int(NR*0.99); if (i<1) i=1; print a[i]}'; }

# seconds for N engine requests of a path over its socket, one per line
engine_times() {  # path count
  for _ in $(seq "$2"); do
    curl -s -o /dev/null -w '%{time_total}\n' --unix-socket "$sock" "http://d$1"
  done
}

# per-request times of COUNT requests over one keep-alive HTTPS connection
agent_times() {  # target count
  local args=()
  for _ in $(seq "$2"); do args+=("https://127.0.0.1:$port$1"); done
  curl -sk -o /dev/null -H "Authorization: Bearer $token" -w '%{time_total}\n' "${args[@]}" | awk 'NR==1{prev=$1; print $1; next} {print $1-prev; prev=$1}'
}

cpu_ticks() { awk '{print $14+$15}' "/proc/$agent/stat"; }

TIDEWHARF_DOCKER_AGENT_TOKEN=$token TIDEWHARF_DOCKER_PUBLIC_IP_URL= "$bin" serve --env-file "$work/agent.env" \
  --listen "127.0.0.1:$port" --cert-file "$work/agent.crt" --key-file "$work/agent.key" \
  --docker-socket "$sock" 2>"$work/agent.log" &
agent=$!
for _ in $(seq 100); do curl -sk "https://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.1; done
hz=$(getconf CLK_TCK)
echo "idle RSS: $(awk '/VmRSS/{print $2}' /proc/$agent/status) KiB"

started=0
printf '%-6s %-22s %10s %10s %10s\n' containers measure median_ms p99_ms ratio
for n in 20 64; do
  while [ "$started" -lt "$n" ]; do
    docker run -d --name "$prefix$started" -p 80 --label tidewharf.bench=yes tidewharf-test-busybox \
      busybox httpd -f -p 80 -h / >/dev/null
    started=$((started + 1))
  done
  list=$(engine_times "/containers/json?all=0" 50 | median)
  info=$(engine_times /info 20 | median)
  ver=$(engine_times /version 20 | median)
  slowest=$(awk -v a="$info" -v b="$ver" 'BEGIN{print (a>b)?a:b}')

  agent_times /v1/inventory 10 >/dev/null  # warm the pool
  before=$(cpu_ticks)
  plain=$(agent_times /v1/inventory "$requests")
  plainCpu=$(( $(cpu_ticks) - before ))
  agent_times "/v1/inventory?system=1" 2 >/dev/null  # warm the snapshot and samples
  before=$(cpu_ticks)
  ext=$(agent_times "/v1/inventory?system=1" "$requests")
  extCpu=$(( $(cpu_ticks) - before ))

  pm=$(echo "$plain" | median); pp=$(echo "$plain" | p99)
  em=$(echo "$ext" | median); ep=$(echo "$ext" | p99)
  ms() { awk -v x="$1" 'BEGIN{printf "%.2f", x*1000}'; }
  printf '%-6s %-22s %10s %10s %10s\n' "$n" "engine list" "$(ms "$list")" - -
  printf '%-6s %-22s %10s %10s %10s\n' "$n" "engine /info,/version" "$(ms "$info"),$(ms "$ver")" - -
  printf '%-6s %-22s %10s %10s %10s\n' "$n" "plain inventory" "$(ms "$pm")" "$(ms "$pp")" \
    "$(awk -v a="$pm" -v b="$list" 'BEGIN{printf "%.2f", a/b}')"
  printf '%-6s %-22s %10s %10s %10s\n' "$n" "extended inventory" "$(ms "$em")" "$(ms "$ep")" \
    "$(awk -v a="$em" -v b="$list" -v c="$slowest" 'BEGIN{printf "%.2f", a/(b+c)}')"
  printf '%-6s %-22s %10s\n' "$n" "agent CPU/plain (ms)" "$(awk -v t="$plainCpu" -v n="$requests" -v hz="$hz" 'BEGIN{printf "%.3f", t*1000/hz/n}')"
  printf '%-6s %-22s %10s\n' "$n" "agent CPU/extended (ms)" "$(awk -v t="$extCpu" -v n="$requests" -v hz="$hz" 'BEGIN{printf "%.3f", t*1000/hz/n}')"
done
echo "peak RSS: $(awk '/VmHWM/{print $2}' /proc/$agent/status) KiB"
