#!/usr/bin/env bash
# Idle memory of `serve`, run on demand: RSS, PSS and anonymous memory after start-up and one
# extended inventory request (against the Docker engine when it answers), split by mapping
# (the executable, the C/C++ runtime, OpenSSL, other libraries), beside Debian's
# prometheus-node-exporter started in the same run (after one scrape) and the floor that the
# TLS stack alone sets: a C program that only loads the same certificate pair into an OpenSSL
# server context and waits (linked dynamically, and statically for comparison).
# Then the same process after load, and after a rest: LOAD_REQUESTS extended inventories over
# two keep-alive connections, LOAD_CONNECTIONS new TLS connections, LOAD_REST seconds without
# traffic (LOAD_REQUESTS=0 skips it).
#   bench/idle_rss_bench.sh [BUILD_DIR]
#   env: LOAD_REQUESTS=10000 LOAD_CONNECTIONS=1000 LOAD_REST=60 LOAD_MAX_SECONDS=900
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init idle_rss
build="$(cd "${1:-$bench_root/build}" && pwd)"
need_tools gcc curl

sock="$bench_tmp/engine.sock"
if curl -s -o /dev/null --max-time 2 --unix-socket /var/run/docker.sock http://docker/_ping; then
  sock=/var/run/docker.sock
else
  touch "$sock"
  echo "no Docker engine answers: the inventory request fails early (502)"
fi
start_agent "$build" "$sock"
curl -sk -o /dev/null --max-time 10 -H "Authorization: Bearer $bench_token" "$agent_url/v1/inventory?system=1" ||
  die "no answer to the inventory request"

start_node_exporter
if [ -n "$ne_pid" ]; then
  curl -s -o /dev/null --max-time 10 "http://127.0.0.1:$ne_port/metrics" || die "node_exporter does not answer"
fi
# Let both settle as idle processes would.
sleep 3

# KiB of Rss per group of mappings of PID.
rss_by_group() {  # pid
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { name = $6 }
    /^Rss:/ {
      g = "other"
      if (name == "") g = "anonymous"
      else if (name ~ /^\[(heap|stack)\]$/) g = "anonymous"
      else if (name ~ /tidewharf-docker-agent$|\/floor(-static)?$/) g = "executable"
      else if (name ~ /libcrypto|libssl/) g = "openssl"
      else if (name ~ /prometheus-node-exporter$/) g = "executable"
      else if (name ~ /\/(libc|libm|libstdc\+\+|libgcc_s|ld-linux-x86-64)[.-]/) g = "runtime"
      else if (name ~ /\[/) g = "kernel"
      else g = "other libraries"
      kb[g] += $2
    }
    END { for (g in kb) if (kb[g] > 0) printf "  %-30s %6d KiB\n", g, kb[g] }' "/proc/$1/smaps" | sort -k1,1
}

agent_rss="$(rss_kb "$agent_pid")"
agent_pss="$(pss_kb "$agent_pid")"
agent_anon="$(anon_kb "$agent_pid")"
agent_libs="$(awk '$6 ~ /\.so/ {print $6}' "/proc/$agent_pid/maps" | sort -u | wc -l)"
agent_threads="$(awk '/^Threads/ {print $2}' "/proc/$agent_pid/status")"
echo "serve (TLS, idle): RSS $agent_rss KiB, PSS $agent_pss KiB, RssAnon $agent_anon KiB, $agent_threads threads, $agent_libs shared libraries mapped"
rss_by_group "$agent_pid"
ne_rss="n/a"
if [ -n "$ne_pid" ]; then
  ne_rss="$(rss_kb "$ne_pid")"
  ne_pss="$(pss_kb "$ne_pid")"
  ne_anon="$(anon_kb "$ne_pid")"
  echo "node_exporter (idle, same run): RSS $ne_rss KiB, PSS $ne_pss KiB, RssAnon $ne_anon KiB"
  rss_by_group "$ne_pid"
fi

cat >"$bench_tmp/floor.c" <<'EOF'
#include <openssl/ssl.h>
#include <unistd.h>
int main(int argc, char** argv) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, argv[1]) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, argv[2], SSL_FILETYPE_PEM) != 1)
    return 1;
  pause();
  return 0;
}
EOF
gcc -O2 -o "$bench_tmp/floor" "$bench_tmp/floor.c" -lssl -lcrypto
floor_static=""
if [ -f /usr/lib/x86_64-linux-gnu/libcrypto.a ]; then
  gcc -O2 -o "$bench_tmp/floor-static" "$bench_tmp/floor.c" -Wl,--gc-sections \
    /usr/lib/x86_64-linux-gnu/libssl.a /usr/lib/x86_64-linux-gnu/libcrypto.a -lpthread -ldl 2>/dev/null &&
    floor_static="$bench_tmp/floor-static"
fi

floor_rss() {  # program
  "$1" "$bench_tmp/agent.crt" "$bench_tmp/agent.key" &
  local pid=$!
  bench_pids+=("$pid")
  sleep 1
  kill -0 "$pid" 2>/dev/null || die "$1 did not start"
  rss_kb "$pid"
  rss_by_group "$pid" >"$1.groups"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
}

dyn="$(floor_rss "$bench_tmp/floor")"
echo "OpenSSL server context alone (C, dynamic): RSS $dyn KiB"
cat "$bench_tmp/floor.groups"
if [ -n "$floor_static" ]; then
  stat_rss="$(floor_rss "$floor_static")"
  echo "OpenSSL server context alone (C, static): RSS $stat_rss KiB"
else
  stat_rss="n/a"
fi

result "idle RSS of serve (TLS) KiB" "$agent_rss" "node_exporter $ne_rss ($(ratio "$agent_rss" "$ne_rss")); OpenSSL-only C program $dyn, static $stat_rss" "<= 0.7 x node_exporter"
result "idle PSS of serve KiB" "$agent_pss" "node_exporter ${ne_pss:-n/a}" "-"
result "idle anonymous memory of serve KiB" "$agent_anon" "node_exporter ${ne_anon:-n/a}" "-"

load_requests="${LOAD_REQUESTS:-10000}"
load_conns="${LOAD_CONNECTIONS:-1000}"
load_rest="${LOAD_REST:-60}"
load_secs="${LOAD_MAX_SECONDS:-900}"
if [ "$load_requests" -gt 0 ]; then
  need_tools h2load
  h2load_h1 "$bench_tmp/load" "$load_secs" "$agent_url/v1/inventory?system=1" "$load_requests" 2
  h2load_h1 "$bench_tmp/loadconns" 120 "$agent_url/healthz" "$load_conns" 8 -H "Connection: close"
  loaded_rss="$(rss_kb "$agent_pid")"
  loaded_anon="$(anon_kb "$agent_pid")"
  loaded_hwm="$(hwm_kb "$agent_pid")"
  echo "after $(h2_ok "$bench_tmp/load") of $load_requests extended inventories and $(h2_ok "$bench_tmp/loadconns") of $load_conns new connections: RSS $loaded_rss KiB (peak $loaded_hwm), RssAnon $loaded_anon KiB"
  sleep "$load_rest"
  rested_rss="$(rss_kb "$agent_pid")"
  rested_anon="$(anon_kb "$agent_pid")"
  echo "after ${load_rest} s without traffic: RSS $rested_rss KiB, RssAnon $rested_anon KiB"
  result "RSS of serve after load KiB" "$loaded_rss (peak $loaded_hwm)" \
    "node_exporter idle $ne_rss ($(ratio "$loaded_rss" "$ne_rss"))" "<= 1.0 x node_exporter idle"
  result "RssAnon of serve ${load_rest} s after load KiB" "$rested_anon (loaded $loaded_anon)" \
    "idle $agent_anon (+$((rested_anon - agent_anon)))" "<= idle + 1024"
fi
