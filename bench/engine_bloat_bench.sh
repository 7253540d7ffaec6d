#!/usr/bin/env bash
# Memory of one huge inventory, run on demand: a fake engine (a unix socket served by python3)
# lists one running container that publishes PORTS TCP ports with 32 long "tidewharf." labels
# full of "<" (each written as six bytes), so the extended inventory is hundreds of megabytes
# while the engine's answer is about 150 KB. serve (TLS) answers it once over HTTP/1.1 and once
# over HTTP/2; the figures are serve's idle RSS, its peak RSS (VmHWM) against idle RSS plus four
# times the engine's answer, and its RSS a few seconds afterwards. Idle is measured after one
# small inventory over each protocol.
#   bench/engine_bloat_bench.sh [BUILD_DIR]
#   env PORTS (default 2000)
set -euo pipefail
. "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
bench_init engine_bloat_bench
build="$(cd "${1:-$bench_root/build}" && pwd)"
ports="${PORTS:-2000}"
need_tools curl python3

sock="$bench_tmp/engine.sock"
cat >"$bench_tmp/engine.py" <<'PY'
import json, os, socket, sys, threading
sock_path, ports, answer_path, small_flag = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
labels = {("tidewharf.l%02d." % i).ljust(64, "k"): "<" * 512 for i in range(32)}
container = {"Id": "b" * 64, "Names": ["/bloat"], "Image": "bench/bloat:1", "Labels": labels,
             "State": "running", "Status": "Up 1 hour",
             "Ports": [{"IP": "0.0.0.0", "PrivatePort": 1000 + i, "PublicPort": 20000 + i, "Type": "tcp"}
                       for i in range(ports)]}
listing = json.dumps([container], separators=(",", ":")).encode()
small = json.dumps([dict(container, Labels={"tidewharf.a": "<"}, Ports=container["Ports"][:2])]).encode()
with open(answer_path, "w") as f:
    f.write(str(len(listing)))

def serve(conn):
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            target = head.split(b" ")[1].decode()
            if target.startswith("/containers/json"):
                status, body = "200 OK", small if os.path.exists(small_flag) else listing
            else:
                status, body = "404 Not Found", b'{"message":"not here"}'
            conn.sendall(("HTTP/1.1 %s\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n"
                          % (status, len(body))).encode() + body)
    finally:
        conn.close()

server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
server.bind(sock_path)
server.listen(64)
while True:
    c, _ = server.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
PY
touch "$bench_tmp/small"  # a normal answer while the agent warms up
python3 "$bench_tmp/engine.py" "$sock" "$ports" "$bench_tmp/answer" "$bench_tmp/small" &
track_pid $!
for _ in $(seq 50); do [ -S "$sock" ] && [ -s "$bench_tmp/answer" ] && break; sleep 0.1; done
[ -S "$sock" ] || die "the fake engine did not start"
answer_bytes="$(cat "$bench_tmp/answer")"

start_agent "$build" "$sock"
# Idle after one small extended inventory over each protocol: the code and library pages any
# inventory touches are counted in, so the figures below are what a huge answer adds.
for proto in --http1.1 --http2; do
  curl -sk -o /dev/null -H "Authorization: Bearer $bench_token" "$proto" "$agent_url/v1/inventory?system=1"
done
rm "$bench_tmp/small"
sleep 1
idle="$(rss_kb "$agent_pid")"
idle_anon="$(anon_kb "$agent_pid")"
budget=$((idle + 4 * answer_bytes / 1024))
echo "engine answer: $answer_bytes bytes; idle RSS $idle KiB (RssAnon $idle_anon KiB); budget idle + 4 x answer = $budget KiB"

# One extended inventory: bytes received and the HTTP version used.
fetch() {  # curl args...
  curl -sk --max-time 60 -H "Authorization: Bearer $bench_token" -o "$bench_tmp/doc" \
    -w '%{http_code} %{size_download} %{http_version} %{time_total}\n' "$@" "$agent_url/v1/inventory?system=1"
}
read -r code1 size1 version1 time1 < <(fetch --http1.1)
[ "$code1" = 200 ] || die "HTTP/1.1 inventory answered $code1"
mv "$bench_tmp/doc" "$bench_tmp/doc1"
peak1="$(hwm_kb "$agent_pid")"
read -r code2 size2 version2 time2 < <(fetch --http2)
[ "$code2" = 200 ] || die "HTTP/2 inventory answered $code2"
peak2="$(hwm_kb "$agent_pid")"
# Both whole, with the same services (the host metrics may differ between the two).
python3 -c '
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:3])
assert len(a["services"]) == int(sys.argv[3]) and a["services"] == b["services"]
' "$bench_tmp/doc1" "$bench_tmp/doc" "$ports" || die "the two documents are not the same whole inventory"
rm -f "$bench_tmp/doc1" "$bench_tmp/doc"
sleep 3
after="$(rss_kb "$agent_pid")"

echo "HTTP/$version1: $size1 bytes in ${time1}s, peak RSS $peak1 KiB"
echo "HTTP/$version2: $size2 bytes in ${time2}s, peak RSS $peak2 KiB"
echo "RSS 3 s afterwards: $after KiB (RssAnon $(anon_kb "$agent_pid") KiB)"
result "engine bloat document bytes" "$size1" "engine answer $answer_bytes ($(ratio "$size1" "$answer_bytes"))" "-"
result "engine bloat peak RSS KiB (HTTP/1.1)" "$peak1" "idle $idle + 4 x answer = $budget" "< $budget"
result "engine bloat peak RSS KiB (HTTP/1.1, then HTTP/2)" "$peak2" "idle $idle + 4 x answer = $budget" "< $budget"
result "engine bloat RSS KiB 3 s afterwards" "$after" "idle $idle" "~ idle"
