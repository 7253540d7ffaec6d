#!/usr/bin/env bash
# HTTP server benchmark, run on demand: "/healthz" of serve over HTTPS/1.1 keep-alive (wrk),
# HTTP/2 (h2load) and new TLS connections (wrk with Connection: close), each as a ratio to
# nginx answering the same 15 bytes with the same ECDSA P-256 certificate, two workers like
# serve's two threads, in the same run (`openssl s_server -www` answers HTTP/1.0 without a
# length and closes, which wrk cannot count); medians over RUNS runs. Also the idle RSS of
# serve after start-up with no traffic.
#   bench/server_bench.sh [BUILD_DIR]   (env: RUNS=3 SECONDS_PER_RUN=5 CONNECTIONS=32)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
agent="$build/tidewharf-docker-agent"
runs="${RUNS:-3}"
secs="${SECONDS_PER_RUN:-5}"
conns="${CONNECTIONS:-32}"
for tool in wrk h2load openssl nginx; do
  command -v "$tool" >/dev/null || { echo "server_bench: $tool is missing (scripts/install-deps)" >&2; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 30000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}
wait_port() {
  for _ in $(seq 1 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "server_bench: nothing listens on $1" >&2
  cat "$tmp"/*.log >&2 || true
  exit 1
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

# serve with TLS; it makes its own P-256 pair, which s_server then uses too.
agent_port="$(free_port)"
touch "$tmp/engine.sock"
: >"$tmp/agent.env"
env TIDEWHARF_DOCKER_AGENT_TOKEN=0123456789abcdef0123456789abcdef \
  TIDEWHARF_DOCKER_SOCKET="$tmp/engine.sock" TIDEWHARF_DOCKER_AGENT_LISTEN="127.0.0.1:$agent_port" \
  TIDEWHARF_DOCKER_AGENT_CERT_FILE="$tmp/agent.crt" TIDEWHARF_DOCKER_AGENT_KEY_FILE="$tmp/agent.key" \
  "$agent" serve --env-file "$tmp/agent.env" 2>"$tmp/agent.log" &
pids+=($!)
agent_pid=$!
wait_port "$agent_port"
sleep 1
idle_rss_kb="$(awk '/^VmRSS/ {print $2}' "/proc/$agent_pid/status")"

ref_port="$(free_port)"
cat >"$tmp/nginx.conf" <<EOF
worker_processes 2;
daemon off;
pid $tmp/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$ref_port ssl http2;
    ssl_certificate $tmp/agent.crt;
    ssl_certificate_key $tmp/agent.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
EOF
nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" &
pids+=($!)
wait_port "$ref_port"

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
for run in $(seq 1 "$runs"); do
  read -r a p50 p99 < <(wrk_rps "https://127.0.0.1:$agent_port/healthz")
  samples[h1_agent]+="$a "; samples[h1_agent_p50]+="$p50 "; samples[h1_agent_p99]+="$p99 "
  read -r r rp50 rp99 < <(wrk_rps "https://127.0.0.1:$ref_port/healthz")
  samples[h1_ref]+="$r "; samples[h1_ref_p50]+="$rp50 "; samples[h1_ref_p99]+="$rp99 "

  read -r a _ _ < <(wrk_rps "https://127.0.0.1:$agent_port/healthz" -H "Connection: close")
  samples[new_agent]+="$a "
  read -r r _ _ < <(wrk_rps "https://127.0.0.1:$ref_port/healthz" -H "Connection: close")
  samples[new_ref]+="$r "

  samples[h2_agent]+="$(h2_rps "https://127.0.0.1:$agent_port/healthz") "
  samples[h2_ref]+="$(h2_rps "https://127.0.0.1:$ref_port/healthz") "
done

m() { tr ' ' '\n' <<<"${samples[$1]}" | grep -v '^$' | median; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else print "n/a" }'; }

echo "server benchmark: $runs runs of ${secs}s, $conns connections, medians; reference nginx, 2 workers"
printf '%-34s %12s %12s %8s\n' "measure" "serve" "nginx" "ratio"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 keep-alive req/s" "$(m h1_agent)" "$(m h1_ref)" "$(ratio "$(m h1_agent)" "$(m h1_ref)")"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 latency p50 ms" "$(m h1_agent_p50)" "$(m h1_ref_p50)" "$(ratio "$(m h1_agent_p50)" "$(m h1_ref_p50)")"
printf '%-34s %12s %12s %8s\n' "HTTPS/1.1 latency p99 ms" "$(m h1_agent_p99)" "$(m h1_ref_p99)" "$(ratio "$(m h1_agent_p99)" "$(m h1_ref_p99)")"
printf '%-34s %12s %12s %8s\n' "new TLS connections/s" "$(m new_agent)" "$(m new_ref)" "$(ratio "$(m new_agent)" "$(m new_ref)")"
printf '%-34s %12s %12s %8s\n' "HTTP/2 req/s (10 streams/conn)" "$(m h2_agent)" "$(m h2_ref)" "$(ratio "$(m h2_agent)" "$(m h2_ref)")"
echo "idle RSS of serve after start-up: ${idle_rss_kb} KiB"
