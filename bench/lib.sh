# Helpers shared by the bench scripts (sourced, not run):
#   . "$(dirname "${BASH_SOURCE[0]}")/lib.sh"; bench_init name
# bench_init makes a scratch dir ($bench_tmp) and an EXIT trap that stops every process in
# bench_pids (or given to track_pid, which works from a subshell too) and removes every
# container whose name starts with a prefix in bench_prefixes.
# Everything a bench starts listens on loopback only.

bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bench_token=bench0123456789abcdef0123456789abcdef

# One machine line per headline figure; bench/run-all gathers them into the closing table.
result() { printf 'RESULT\t%s\t%s\t%s\t%s\n' "$@"; }

bench_init() {  # name
  bench_name="$1"
  bench_tmp="$(mktemp -d "/tmp/$bench_name.XXXXXX")"
  bench_pids=()
  bench_prefixes=()
  trap bench_cleanup EXIT
  trap 'exit 130' INT TERM
}

track_pid() { echo "$1" >>"$bench_tmp/pids"; }

bench_cleanup() {
  local p prefix
  [ -f "$bench_tmp/pids" ] && mapfile -t -O "${#bench_pids[@]}" bench_pids <"$bench_tmp/pids"
  for p in "${bench_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${bench_pids[@]}"; do stop_pid "$p"; done
  for prefix in "${bench_prefixes[@]}"; do
    docker ps -aq --filter "name=^$prefix" | xargs -r docker rm -f >/dev/null 2>&1 || true
  done
  rm -rf "$bench_tmp"
}

# SIGTERM, up to 5 s of grace, then SIGKILL; reaps it when it is our child.
stop_pid() {  # pid
  kill "$1" 2>/dev/null || return 0
  local _
  for _ in $(seq 50); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

die() {
  echo "$bench_name: $*" >&2
  exit 1
}

need_tools() {  # tool...
  local t
  for t in "$@"; do
    command -v "$t" >/dev/null || die "$t is missing (scripts/install-deps)"
  done
}

# Below the kernel's ephemeral range (32768-60999), where the thousands of client ports a
# bench leaves in TIME-WAIT would make the bind fail.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 12000))
    (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || { echo "$p"; return; }
  done
}

wait_port() {  # port [seconds]
  local _
  for _ in $(seq $((${2:-10} * 10))); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$bench_name: nothing listens on 127.0.0.1:$1" >&2
  tail -n 20 "$bench_tmp"/*.log >&2 2>/dev/null || true
  exit 1
}

# Statistics of the numbers on stdin, one per line.
median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "nan"; else print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
p99() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) {print "nan"; exit} i = int(NR * 0.99); if (i < NR * 0.99) i++; if (i < 1) i = 1; print v[i]}'; }
# "median (min–max)" with FORMAT for each number (printf style, default %.2f); one sample gives the plain figure.
spread() {  # [format]
  local f="${1:-%.2f}"
  sort -g | awk -v f="$f" '{v[NR]=$1}
    END {
      if (NR == 0) { print "nan"; exit }
      m = (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2
      if (NR == 1) printf f "\n", m
      else printf f " (" f "–" f ")\n", m, v[1], v[NR]
    }'
}
# Tab-separated rows on stdin as aligned columns; widths in characters, so the UTF-8
# continuation bytes (of "–") take no column whatever awk this is.
align_table() {
  awk -F'\t' '
    function width(s,  t) { t = s; gsub(/[\200-\277]/, "", t); return length(t) }
    function pad(s, w,  n) { n = w - width(s); while (n-- > 0) s = s " "; return s }
    { for (i = 1; i <= NF; i++) { cell[NR, i] = $i; if (width($i) > w[i]) w[i] = width($i) } n[NR] = NF }
    END {
      for (r = 1; r <= NR; r++) {
        line = ""
        for (i = 1; i <= n[r]; i++) line = line (i < n[r] ? pad(cell[r, i], w[i]) "  " : cell[r, i])
        print line
      }
    }'
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 > 0) printf "%.2f", a / b; else print "n/a" }'; }
# seconds on stdin to milliseconds
sec_to_ms() { awk '{printf "%.3f\n", $1 * 1000}'; }

# What the kernel says about a process.
rss_kb() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
pss_kb() { awk '/^Pss:/ {print $2}' "/proc/$1/smaps_rollup"; }
anon_kb() { awk '/^RssAnon/ {print $2}' "/proc/$1/status"; }
hwm_kb() { awk '/^VmHWM/ {print $2}' "/proc/$1/status"; }
fd_count() { ls "/proc/$1/fd" | wc -l; }
# TCP sockets of the process (the listener included), apart from its engine connections
tcp_count() { ss -Htanp 2>/dev/null | grep -c "pid=$1," || true; }
# user + system CPU clock ticks of the process and its reaped children
cpu_ticks() { awk '{sub(/^.*\) /, ""); print $12 + $13 + $14 + $15}' "/proc/$1/stat"; }
clk_tck() { getconf CLK_TCK; }
# milliseconds of CPU per request from a tick difference
cpu_ms_per() {  # ticks requests
  awk -v t="$1" -v n="$2" -v hz="$(clk_tck)" 'BEGIN {printf "%.3f", t * 1000 / hz / n}'
}

# serve with TLS on a free loopback port against SOCK (any path that exists), the public-IP
# lookup off. The first argument is a build directory or the agent binary itself.
# Sets agent_pid, agent_port, agent_url (https://127.0.0.1:PORT).
start_agent() {  # build_dir|binary sock
  local bin="$1"
  [ -d "$bin" ] && bin="$bin/tidewharf-docker-agent"
  [ -x "$bin" ] || die "$bin is not built"
  agent_port="$(free_port)"
  agent_url="https://127.0.0.1:$agent_port"
  : >"$bench_tmp/agent.env"
  env TIDEWHARF_DOCKER_AGENT_TOKEN="$bench_token" TIDEWHARF_DOCKER_SOCKET="$2" \
    TIDEWHARF_DOCKER_AGENT_LISTEN="127.0.0.1:$agent_port" TIDEWHARF_DOCKER_AGENT_TLS=true \
    TIDEWHARF_DOCKER_AGENT_CERT_FILE="$bench_tmp/agent.crt" TIDEWHARF_DOCKER_AGENT_KEY_FILE="$bench_tmp/agent.key" \
    TIDEWHARF_DOCKER_PUBLIC_IP_URL= TIDEWHARF_DOCKER_SYSTEM_INFO=true \
    "$bin" serve --env-file "$bench_tmp/agent.env" 2>"$bench_tmp/agent.log" &
  agent_pid=$!
  bench_pids+=("$agent_pid")
  wait_port "$agent_port"
  local _
  for _ in $(seq 50); do
    curl -sk -o /dev/null --max-time 2 "$agent_url/healthz" && return 0
    sleep 0.1
  done
  die "serve does not answer /healthz (log: $(tail -n 5 "$bench_tmp/agent.log"))"
}

# Debian's prometheus-node-exporter on a free loopback port, the reference of several benches;
# sets ne_pid and ne_port (empty when it is not installed), stopped on exit.
# nginx as the TLS reference: 2 workers, the same key pair ($bench_tmp/agent.crt, .key), /healthz
# answered as the agent does. Sets nginx_pid, nginx_port and nginx_workers; the directives
# given go to the http block.
start_nginx() {  # worker_connections [directive...]
  local conns="$1" tmp="$bench_tmp" _
  shift
  nginx_port="$(free_port)"
  cat >"$tmp/nginx.conf" <<EOF
worker_processes 2;
worker_rlimit_nofile $((conns * 2 + 1024));
daemon off;
pid $tmp/nginx.pid;
events { worker_connections $conns; }
http {
  access_log off;
  client_body_temp_path $tmp/body; proxy_temp_path $tmp/proxy; fastcgi_temp_path $tmp/fastcgi;
  uwsgi_temp_path $tmp/uwsgi; scgi_temp_path $tmp/scgi;
  $*
  server {
    listen 127.0.0.1:$nginx_port ssl http2;
    ssl_certificate $tmp/agent.crt;
    ssl_certificate_key $tmp/agent.key;
    ssl_protocols TLSv1.2 TLSv1.3;
    location = /healthz { default_type application/json; return 200 '{"status":"ok"}'; }
  }
}
EOF
  nginx -p "$tmp" -c "$tmp/nginx.conf" -e "$tmp/nginx-error.log" &
  nginx_pid=$!
  track_pid "$nginx_pid"
  wait_port "$nginx_port"
  for _ in $(seq 50); do  # the master listens before it starts its two workers
    nginx_workers="$(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    [ "$(wc -w <<<"$nginx_workers")" -ge 2 ] && break
    sleep 0.1
  done
}

start_node_exporter() {
  ne_pid="" ne_port=""
  command -v prometheus-node-exporter >/dev/null || return 0
  ne_port="$(free_port)"
  prometheus-node-exporter --web.listen-address="127.0.0.1:$ne_port" 2>"$bench_tmp/node_exporter.log" &
  ne_pid=$!
  bench_pids+=("$ne_pid")
  wait_port "$ne_port"
}

# N running busybox web containers in Docker named PREFIX0..; removed on exit.
start_containers() {  # prefix count
  bench_prefixes+=("$1")
  "$bench_root/scripts/engines" start >/dev/null
  local i
  for i in $(seq 0 $(($2 - 1))); do
    docker run -d --name "$1$i" -p 80 --label tidewharf.bench=yes tidewharf-test-busybox \
      busybox httpd -f -p 80 -h / >/dev/null || die "docker run failed"
  done
}

# COUNT GETs of URL over keep-alive HTTP/1.1 connections (PARALLEL of them), one line
# "status seconds" per request (status 000: no answer); the agent's token goes with each.
# curl runs under the command in bench_curl_wrap when set (e.g. nsenter).
bench_curl_wrap=()
http_times() {  # url count [parallel] [curl args...]
  local url="$1" count="$2" parallel="${3:-1}"
  local sep='?'
  case "$url" in *\?*) sep='&' ;; esac
  local args=(-sk --http1.1 -o /dev/null -H "Authorization: Bearer $bench_token" -w '%{http_code} %{time_total}\n')
  [ "$parallel" -gt 1 ] && args+=(--parallel --parallel-max "$parallel" --no-progress-meter)
  # The glob makes one transfer per number; the servers measured here ignore the extra key.
  # Line-buffered, so that a run stopped by a time bound keeps the lines of what it did.
  "${bench_curl_wrap[@]}" stdbuf -oL curl "${args[@]}" "${@:4}" "$url${sep}bench=[1-$count]" || true
}
seconds_of() { awk '{print $2}'; }
failures_of() { awk '$1 != 200 {n++} END {print n + 0}'; }

# h2load over HTTP/1.1 keep-alive (CLIENTS connections, REQUESTS in all, a connection made anew
# whenever the server closes one) with the agent's token, stopped after SECONDS; report in OUT.
h2load_h1() {  # out seconds url requests clients [h2load args...]
  local clients=$5
  [ "$clients" -le "$4" ] || clients=$4
  timeout "$2" h2load --h1 -n "$4" -c "$clients" -H "Authorization: Bearer $bench_token" "${@:6}" "$3" >"$1" 2>&1 || true
}
h2_done() { awk '/^requests:/ {n = $6} END {print n + 0}' "$1"; }
h2_ok() { awk '/^status codes:/ {n = $3} END {print n + 0}' "$1"; }
h2_rate() { awk '/^finished in/ {sub(/,$/, "", $4); r = $4} END {print r + 0}' "$1"; }
# min, max or mean of "time for request" (or "connect") in milliseconds
h2_ms() {  # out min|max|mean [request|connect]
  awk -v f="$2" -v what="${3:-request}" '$1 == "time" && $3 == what ":" {
      v = (f == "min") ? $4 : (f == "max") ? $5 : $6
      if (v ~ /us$/) x = v / 1000; else if (v ~ /ms$/) x = v + 0; else x = v * 1000
      printf "%.3f\n", x
    }' "$1"
}
