#!/usr/bin/env bash
# What each inventory request costs the container engine, run on demand: serve (TLS) against
# the host's Docker and Podman side by side, each running CONTAINERS busybox web containers of
# this bench that publish a port (other running containers count in too). Per kind of request
# (plain; extended "?system=1": the first after start, on a container-snapshot miss of a running
# agent, on a hit) the median wall
# time and the engine's CPU time per request: utime+stime+cutime+cstime (children it reaped)
# from /proc/PID/stat across the request and until the engine is idle again (the agent stops
# waiting for a slow engine call at its time limit, the engine's work goes on), summed over
# SAMPLES requests and divided by them.
# Docker's columns: dockerd; containerd (a process of its own, not in dockerd's figures) and
# the containerd shims, which read the cgroups for stats. Podman's: the API service, and of it
# what the processes it ran and reaped spent alone.
# Each sample is a fresh agent process, warmed by WARMUP plain requests in parallel
# (bench/engine_cost.py): its first extended request knows nothing of the engine yet (and dials
# most of its engine connections); a miss is its extended request once the container snapshot
# has expired (15 s), as a running agent polled by the panel makes it. Beside them, measured in the
# same run with curl on the socket (REF_CALLS calls each, one keep-alive connection): the
# engine's own cost of each single call the agent makes, and the engine's idle CPU.
# Targets (printed, not asserted): on Podman an extended request on a miss costs at most
# 100 CPU ms and answers within 500 ms; on a hit at most 20 CPU ms.
# MATRIX=DIR: the engines of a started engine matrix (scripts/engine-matrix, e.g. Debian 13's
# Docker 26 and Podman 5) in place of the host's: their sockets from DIR/engines, their command
# lines and processes inside their containers (the shims of a nested Docker are not counted).
#   bench/engine_cost_bench.sh [BUILD_DIR | AGENT_BINARY]
#   env: CONTAINERS=20 SAMPLES=5 REF_CALLS=20 REF_SECONDS=15 WARMUP=2 IDLE_SECONDS=3 SNAPSHOT_WAIT=15.5
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init engine_cost_bench

agent="${1:-$bench_root/build}"
[ -d "$agent" ] && agent="$(cd "$agent" && pwd)/tidewharf-docker-agent"
[ -x "$agent" ] || die "$agent is not built"
containers="${CONTAINERS:-20}"
samples="${SAMPLES:-5}"
ref_calls="${REF_CALLS:-20}"
ref_secs="${REF_SECONDS:-15}"
warmup="${WARMUP:-2}"
idle_secs="${IDLE_SECONDS:-3}"
need_tools curl docker podman python3 ss
engines=(docker podman)
declare -A sock=([docker]=/var/run/docker.sock [podman]=/run/podman/podman.sock)
declare -A cli=([docker]=docker [podman]="podman")
declare -A inside=()
run_flags=(--runtime runc --ulimit nofile=20000:20000 --ulimit nproc=1024:1024)  # the host Podman's
if [ -n "${MATRIX:-}" ]; then
  while read -r _ runtime socket name; do
    sock[$runtime]=$socket
    cli[$runtime]="podman exec $name $runtime"
    inside[$runtime]=$name
  done <"$MATRIX/engines" || die "no engine matrix in $MATRIX (scripts/engine-matrix start)"
  run_flags=()  # the matrix's Podman has its limits in its own configuration
else
  "$bench_root/scripts/engines" start >/dev/null
fi
prefix="twcost-$$-"

engine_cleanup() {
  local e
  for e in "${engines[@]}"; do
    ${cli[$e]} ps -aq --filter "name=^$prefix" | xargs -r ${cli[$e]} rm -f >/dev/null 2>&1 || true
  done
}
trap 'engine_cleanup; bench_cleanup' EXIT

echo "engine cost: $containers containers on each engine, agent $agent"
for i in $(seq 0 $((containers - 1))); do
  ${cli[docker]} run -d --name "$prefix$i" -p 80 --label tidewharf.bench=yes tidewharf-test-busybox \
    busybox httpd -f -p 80 -h / >/dev/null || die "docker run failed"
  ${cli[podman]} run -d "${run_flags[@]}" --name "$prefix$i" \
    -p 80 --label tidewharf.bench=yes tidewharf-test-busybox busybox httpd -f -p 80 -h / >/dev/null \
    || die "podman run failed"
done
sleep 2  # what the engines still do after the starts settles

# The engine process: the one that listens on its socket, or the first process of the engine's
# container (it execs the engine).
engine_pid() {  # engine
  if [ -n "${inside[$1]:-}" ]; then
    podman inspect -f '{{.State.Pid}}' "${inside[$1]}"
  else
    ss -Hxlp src "${sock[$1]}" | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2
  fi
}
same_pidns() { [ "$(readlink "/proc/$1/ns/pid")" = "$(readlink /proc/self/ns/pid)" ]; }
dockerd_pid="$(engine_pid docker)"
podman_pid="$(engine_pid podman)"
[ -n "$dockerd_pid" ] && [ -n "$podman_pid" ] || die "no process listens on an engine socket"
# dockerd's own containerd is its child; a system one is found by name (engines in containers
# of other tests live in other pid namespaces).
containerd_pid="$(pgrep -P "$dockerd_pid" -x containerd | head -n 1 || true)"
if [ -z "$containerd_pid" ]; then
  for p in $(pgrep -x containerd || true); do
    if same_pidns "$p"; then containerd_pid=$p; break; fi
  done
fi
# Docker's shims (namespace "moby"), read afresh for each measure: containers come and go.
shims() {
  local p out=""
  for p in $(pgrep -f '^[^ ]*containerd-shim.* -namespace moby' || true); do
    same_pidns "$p" && out+="$p,"
  done
  echo "$out"
}
groups() {  # engine: its pid groups, one a line (pids comma-separated)
  if [ "$1" = docker ]; then
    printf '%s\n' "$dockerd_pid" "$containerd_pid" "$(shims)"
  else
    printf '%s\n' "$podman_pid" "c$podman_pid"  # the service, then its reaped children alone
  fi
}
echo "dockerd $dockerd_pid, containerd ${containerd_pid:-none} ($(if [ "$(ps -o ppid= -p "${containerd_pid:-1}" | tr -d ' ')" = "$dockerd_pid" ]; then echo "dockerd's child"; else echo "system"; fi)), $(shims | tr ',' '\n' | awk NF | wc -l) shims; podman service $podman_pid"

declare -A running
for e in "${engines[@]}"; do
  running[$e]=$(curl -s --unix-socket "${sock[$e]}" "http://d/containers/json?all=0" | grep -o '"Id"' | wc -l)
done
echo "running containers: Docker ${running[docker]}, Podman ${running[podman]}"

# Ticks of each group, tab-separated ("cPID": PID's reaped children only).
group_ticks() {  # groups...
  local g p sum out=()
  for g in "$@"; do
    sum=0
    for p in ${g//,/ }; do
      [ -r "/proc/${p#c}/stat" ] || continue
      if [ "${p:0:1}" = c ]; then
        sum=$((sum + $(awk '{sub(/^.*\) /, ""); print $14 + $15}' "/proc/${p#c}/stat")))
      else
        sum=$((sum + $(cpu_ticks "$p")))
      fi
    done
    out+=("$sum")
  done
  local IFS=$'\t'
  echo "${out[*]}"
}
ms_of_ticks() { awk -v t="$1" -v n="$2" -v hz="$(clk_tck)" 'BEGIN {printf "%.1f", t * 1000 / hz / n}'; }

# Every sample line: engine kind seconds ticks... (a column per group)
samples_file="$bench_tmp/samples"
: >"$samples_file"
for s in $(seq "$samples"); do
  for e in "${engines[@]}"; do
    start_agent "$agent" "${sock[$e]}"
    mapfile -t g < <(groups "$e")
    python3 "$bench_root/bench/engine_cost.py" "$agent_port" "$bench_token" "$warmup" "${g[@]}" \
      >"$bench_tmp/one" || die "sample $s on $e failed (agent log: $(tail -n 3 "$bench_tmp/agent.log"))"
    sed "s/^/$e /" "$bench_tmp/one" >>"$samples_file"
    stop_pid "$agent_pid"
    bench_pids=()  # nothing else of this bench is in it
  done
done

# Reference: the engine's own cost of each single call on one keep-alive connection, after one
# call that is not counted: REF_CALLS of them, fewer (3 at least) where they would take more
# than REF_SECONDS. Lines: engine label seconds-median calls ticks...
ref_file="$bench_tmp/ref"
: >"$ref_file"
ref_call() {  # engine label path
  local e="$1" sep='?' before after out first n
  case "$3" in *\?*) sep='&' ;; esac
  first="$(curl -s --unix-socket "${sock[$e]}" -o /dev/null -w '%{time_total}' "http://d$3")"
  n=$(awk -v f="$first" -v s="$ref_secs" -v max="$ref_calls" 'BEGIN {n = (f > 0) ? int(s / f) : max; if (n > max) n = max; if (n < 3) n = 3; print n}')
  mapfile -t g < <(groups "$e")
  before="$(group_ticks "${g[@]}")"
  out="$(curl -s --unix-socket "${sock[$e]}" -o /dev/null -w '%{http_code} %{time_total}\n' "http://d$3${sep}bench=[1-$n]")"
  after="$(group_ticks "${g[@]}")"
  [ "$(failures_of <<<"$out")" -eq 0 ] || die "$e $3: $(failures_of <<<"$out") of $n calls failed"
  echo "$e	$2	$(seconds_of <<<"$out" | median)	$n	$(paste <(tr '\t' '\n' <<<"$after") <(tr '\t' '\n' <<<"$before") | awk '{printf "%s%d", (NR > 1 ? "\t" : ""), $1 - $2}')" >>"$ref_file"
}
libpod_list="/v4.0.0/libpod/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D"
for e in "${engines[@]}"; do
  id="$(${cli[$e]} inspect -f '{{.Id}}' "${prefix}0")"
  [ -n "$id" ] || die "no id for ${prefix}0 on $e"
  ref_call "$e" /version /version
  ref_call "$e" /info /info
  if [ "$e" = podman ]; then
    ref_call "$e" "container list" "$libpod_list"
    ref_call "$e" "list of every container" "/v4.0.0/libpod/containers/json?all=true"
    ref_call "$e" "images" "/v4.0.0/libpod/images/json?all=true"
  else
    ref_call "$e" "container list" "/containers/json?all=0"
  fi
  ref_call "$e" inspect "/containers/$id/json"
  ref_call "$e" "stats one-shot" "/containers/$id/stats?stream=false&one-shot=true"
done
declare -A idle
for e in "${engines[@]}"; do
  mapfile -t g < <(groups "$e")
  before="$(group_ticks "${g[@]}")"
  sleep "$idle_secs"
  after="$(group_ticks "${g[@]}")"
  idle[$e]="$(paste <(tr '\t' '\n' <<<"$after") <(tr '\t' '\n' <<<"$before") | awk '{printf "%s%d", (NR > 1 ? "\t" : ""), $1 - $2}')"
done

# Figures of a kind: wall "median (min–max)" in ms, then CPU ms per request of each group.
agent_row() {  # engine kind
  local e="$1" k="$2" wall cols i n
  wall="$(awk -v e="$e" -v k="$k" '$1 == e && $2 == k {print $3}' "$samples_file" | sec_to_ms | spread %.1f)"
  n=$(awk -v e="$e" -v k="$k" '$1 == e && $2 == k' "$samples_file" | wc -l)
  cols=$(awk -v e="$e" -v k="$k" '$1 == e && $2 == k {print NF - 3; exit}' "$samples_file")
  printf '%s' "$wall"
  for i in $(seq 1 "${cols:-0}"); do
    printf '\t%s' "$(ms_of_ticks "$(awk -v e="$e" -v k="$k" -v c=$((i + 3)) '$1 == e && $2 == k {t += $c} END {print t + 0}' "$samples_file")" "$n")"
  done
  echo
}
ref_row() {  # engine label
  local line i
  line="$(awk -F'\t' -v e="$1" -v l="$2" '$1 == e && $2 == l' "$ref_file")"
  if [ -z "$line" ]; then
    [ "$1" = docker ] && printf -- '-\t-\t-\t-\n' || printf -- '-\t-\t-\n'
    return
  fi
  printf '%s' "$(cut -f3 <<<"$line" | sec_to_ms | awk '{printf "%.1f", $1}')"
  for i in $(seq 5 "$(awk -F'\t' '{print NF}' <<<"$line")"); do
    printf '\t%s' "$(ms_of_ticks "$(cut -f"$i" <<<"$line")" "$(cut -f4 <<<"$line")")"
  done
  echo
}
# The single calls of a miss added up: list, /info, /version, and inspect + stats per container
# (CPU only: the agent asks them 8 at a time).
miss_sum_row() {  # engine
  local e="$1"
  awk -F'\t' -v e="$e" -v n="${running[$e]}" -v hz="$(clk_tck)" '
    $1 == e {
      w = ($2 == "/version" || $2 == "/info" || $2 == "container list") ? 1 : ($2 == "inspect" || $2 == "stats one-shot") ? n : 0
      for (i = 5; i <= NF; i++) { t[i] += w * $i / $4; if (i > m) m = i }
    }
    END { printf "-"; for (i = 5; i <= m; i++) printf "\t%.1f", t[i] * 1000 / hz; print "" }' "$ref_file"
}
idle_row() {  # engine
  local i=0 t
  printf -- '-'
  for t in ${idle[$1]}; do printf '\t%s' "$(ms_of_ticks "$t" "$idle_secs")"; done
  echo
}
row() { local IFS=$'\t'; echo "$*"; }

echo
echo "$samples requests of each kind per engine (a fresh agent for each sample); running containers: Docker"
echo "${running[docker]}, Podman ${running[podman]}. Wall: median (min–max) ms of the agent's answer over HTTPS"
echo "keep-alive. CPU: ms of engine CPU per request, utime+stime+cutime+cstime up to when dockerd or"
echo "the Podman service is idle again, clock ticks of $((1000 / $(clk_tck))) ms summed over the requests. containerd"
echo "is a process of its own, not in dockerd's figures; \"of which children\": what the processes the"
echo "Podman service ran and reaped spent. Engine calls: curl on the socket, up to $ref_calls of each (3 at"
echo "least; fewer where they would take over $ref_secs s) over one keep-alive connection. The engines"
echo "are the machine's own: whatever else asks them meanwhile counts in."
{
  row request "Docker ms" "dockerd CPU ms" "containerd CPU ms" "shims CPU ms" "Podman ms" "podman CPU ms" "of which children" "Podman target"
  row "GET /v1/inventory" "$(agent_row docker plain)" "$(agent_row podman plain)" "-"
  row "?system=1, first after start" "$(agent_row docker first)" "$(agent_row podman first)" "-"
  row "?system=1, snapshot miss" "$(agent_row docker miss)" "$(agent_row podman miss)" "CPU <= 100, ms <= 500"
  row "?system=1, snapshot hit" "$(agent_row docker hit)" "$(agent_row podman hit)" "CPU <= 20"
  for l in /version /info "container list" "list of every container" images inspect "stats one-shot"; do
    row "  engine: $l" "$(ref_row docker "$l")" "$(ref_row podman "$l")" "-"
  done
  row "  engine: a miss's calls added up" "$(miss_sum_row docker)" "$(miss_sum_row podman)" "-"
  row "  engine idle, per second" "$(idle_row docker)" "$(idle_row podman)" "-"
} | align_table
echo "images: Podman's libpod list only; a miss's calls: the list, /info, /version and an inspect and a"
echo "one-shot stats per running container."
# Each request's own figure, so that one disturbed by other users of the engine shows.
for e in "${engines[@]}"; do
  for k in first miss hit plain; do
    echo "$( [ "$e" = docker ] && echo dockerd || echo podman) CPU ms of each $k: $(awk -v e="$e" -v k="$k" -v hz="$(clk_tck)" \
      '$1 == e && $2 == k {printf "%s%.0f", (n++ ? " " : ""), $4 * 1000 / hz}' "$samples_file")"
  done
done

cpu_of() { agent_row "$1" "$2" | cut -f"$3"; }
wall_of() { agent_row "$1" "$2" | cut -f1; }
for k in plain first miss hit; do
  case $k in
    plain) what="plain inventory"; pt="-"; wt="-" ;;
    first) what="extended inventory, first after start"; pt="-"; wt="-" ;;
    miss) what="extended inventory, snapshot miss"; pt="<= 100"; wt="<= 500" ;;
    hit) what="extended inventory, snapshot hit"; pt="<= 20"; wt="-" ;;
  esac
  result "Podman: $what, engine CPU ms" "$(cpu_of podman $k 2) (children $(cpu_of podman $k 3))" "Docker: dockerd $(cpu_of docker $k 2), containerd $(cpu_of docker $k 3), shims $(cpu_of docker $k 4)" "$pt"
  result "Podman: $what, wall ms" "$(wall_of podman $k)" "Docker $(wall_of docker $k)" "$wt"
done
