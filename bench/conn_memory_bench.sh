#!/usr/bin/env bash
# Memory per held TLS connection, run on demand: CONNECTIONS clients each complete a TLS
# handshake, make one request (HTTP/1.1 "GET /healthz", or HTTP/2 preface + SETTINGS + the
# same GET) and stay connected; the growth of the server's RSS divided by their number.
# serve against nginx (2 workers, the same P-256 pair) in the same run, a fresh process of
# each for every protocol and round; medians over RUNS rounds.
#   bench/conn_memory_bench.sh [BUILD_DIR]   (env: RUNS=3 CONNECTIONS=1000)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init conn_memory

build="$(cd "${1:-$bench_root/build}" && pwd)"
runs="${RUNS:-3}"
conns="${CONNECTIONS:-1000}"
need_tools nginx python3 curl
tmp="$bench_tmp"

# The server and the client each hold one descriptor per connection.
want_fds=$((conns * 2 + 1024))
[ "$(ulimit -n)" -ge "$want_fds" ] || ulimit -n "$want_fds" 2>/dev/null || ulimit -n "$(ulimit -Hn)" || true
[ "$(ulimit -n)" -gt $((conns + 256)) ] || die "open-file limit $(ulimit -n) is too low for $conns connections"

touch "$tmp/engine.sock"  # "/healthz" needs no engine

start_reference() {  # sets nginx_pid, nginx_port, nginx_all (master and workers)
  start_nginx $((conns + 512)) "keepalive_timeout 120s;"
  nginx_all="$nginx_pid $nginx_workers"
  curl -sk -o /dev/null --max-time 5 "https://127.0.0.1:$nginx_port/healthz" || die "nginx does not answer"
}

rss_sum() {  # pid...
  local p t=0
  for p in "$@"; do t=$((t + $(rss_kb "$p"))); done
  echo "$t"
}

# KiB per held connection of the processes PIDS listening on PORT.
held_cost() {  # port proto pids...
  local port="$1" proto="$2" before after client
  shift 2
  sleep 1
  # shellcheck disable=SC2068
  before="$(rss_sum $@)"
  mkfifo "$tmp/hold.in"
  timeout 300 python3 "$bench_root/bench/hold_connections.py" "$port" "$conns" "$proto" 120 \
    <"$tmp/hold.in" >"$tmp/hold.out" 2>"$tmp/hold.err" &
  client=$!
  exec 7>"$tmp/hold.in"
  local _ ok=0
  for _ in $(seq 1500); do
    grep -q '^held' "$tmp/hold.out" 2>/dev/null && { ok=1; break; }
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  [ "$ok" -eq 1 ] || { exec 7>&-; rm -f "$tmp/hold.in"; die "the client did not hold its connections: $(cat "$tmp/hold.err")"; }
  sleep 1
  # shellcheck disable=SC2068
  after="$(rss_sum $@)"
  exec 7>&-  # the client closes its connections and ends
  wait "$client" || true
  rm -f "$tmp/hold.in"
  awk -v a="$after" -v b="$before" -v n="$conns" 'BEGIN {printf "%.1f\n", (a - b) / n}'
}

declare -A samples
for run in $(seq 1 "$runs"); do
  for proto in h1 h2; do
    start_agent "$build" "$tmp/engine.sock"
    samples[${proto}_agent]+="$(held_cost "$agent_port" "$proto" "$agent_pid") "
    stop_pid "$agent_pid"
    start_reference
    # shellcheck disable=SC2086
    samples[${proto}_ref]+="$(held_cost "$nginx_port" "$proto" $nginx_all) "
    stop_pid "$nginx_pid"
  done
done

m() { tr ' ' '\n' <<<"${samples[$1]}" | awk NF | median; }
sp() { tr ' ' '\n' <<<"${samples[$1]}" | awk NF | spread %.1f; }

echo "memory per held TLS connection: $conns connections after one request each, $runs rounds, medians;"
echo "reference nginx, 2 workers, the same key pair; fresh processes for each protocol and round"
printf '%-34s %16s %16s %8s\n' "KiB per held connection" "serve" "nginx" "ratio"
for proto in h1 h2; do
  name="HTTP/1.1"
  [ "$proto" = h2 ] && name="HTTP/2"
  printf '%-34s %16s %16s %8s\n' "$name" "$(sp ${proto}_agent)" "$(sp ${proto}_ref)" \
    "$(ratio "$(m ${proto}_agent)" "$(m ${proto}_ref)")"
  result "KiB per held TLS connection, $name" "$(sp ${proto}_agent)" \
    "nginx $(m ${proto}_ref) ($(ratio "$(m ${proto}_agent)" "$(m ${proto}_ref)"))" "<= 1.0 x nginx"
done
