#!/usr/bin/env bash
# serve driven as the service manager and the panel would: start-up refusals, the log lines,
# every answer of the health and diagnostics endpoints over HTTP/1.1, HTTPS/1.1 and HTTP/2,
# the server's limits and refusals, keep-alive and pipelining, and the stop on SIGTERM.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

TOKEN="0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
touch "$TMP/engine.sock"  # any file type will do for the start-up check
: >"$TMP/agent.env"

# base_env PORT TLS: the environment of a serve run in $TMP.
base_env() {
  AGENT_ENV=(
    "TIDEWHARF_DOCKER_AGENT_TOKEN=$TOKEN"
    "TIDEWHARF_DOCKER_SOCKET=$TMP/engine.sock"
    "TIDEWHARF_DOCKER_AGENT_LISTEN=127.0.0.1:$1"
    "TIDEWHARF_DOCKER_AGENT_TLS=$2"
    "TIDEWHARF_DOCKER_AGENT_CERT_FILE=$TMP/pki/agent.crt"
    "TIDEWHARF_DOCKER_AGENT_KEY_FILE=$TMP/pki/agent.key"
    "TIDEWHARF_DOCKER_HOSTNAME=agent.example.test"
  )
}

# start_agent: runs serve in the background with AGENT_ENV; AGENT_PID, log in $TMP/agent.log.
start_agent() {
  env "${AGENT_ENV[@]}" "$AGENT" serve --env-file "$TMP/agent.env" </dev/null >"$TMP/agent.out" 2>"$TMP/agent.log" &
  AGENT_PID=$!
  on_exit kill -9 "$AGENT_PID"
  wait_listening "$PORT" 10 && return 0
  fail "agent did not start listening: $(cat "$TMP/agent.log")"
  return 1
}

# stop_agent: SIGTERM, then the exit status in STOP_STATUS (124 when it did not end in 8 s).
stop_agent() {
  kill -TERM "$AGENT_PID"
  for _ in $(seq 1 80); do
    if ! kill -0 "$AGENT_PID" 2>/dev/null; then
      wait "$AGENT_PID"
      STOP_STATUS=$?
      return
    fi
    sleep 0.1
  done
  STOP_STATUS=124
}

# raw_exchange DATA [SECONDS]: sends DATA on a plain connection and prints what comes back
# until the server closes (or the time is up).
raw_exchange() {
  timeout "${2:-10}" bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"; printf "%b" "$1" >&3; cat <&3' "$PORT" "$1"
}

log_line_re='[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} '

# ---------------------------------------------------------------- start-up refusals

PORT=$(free_port)
token_msg="TIDEWHARF_DOCKER_AGENT_TOKEN must be a non-placeholder value with at least 24 characters; run 'sudo tidewharf-docker-agent init'"
for bad in "0123456789abcdef0123456" "replace-with-a-long-random-token-value"; do
  base_env "$PORT" false
  AGENT_ENV+=("TIDEWHARF_DOCKER_AGENT_TOKEN=$bad" "TIDEWHARF_DOCKER_SOCKET=$TMP/missing.sock")
  run_agent serve --env-file "$TMP/agent.env"
  expect_eq "bad token status" "$STATUS" 1
  expect_fatal "bad token message ($bad)" "$ERR" "$token_msg"
done

base_env "$PORT" false
AGENT_ENV+=("TIDEWHARF_DOCKER_SOCKET=$TMP/missing.sock")
run_agent serve --env-file "$TMP/agent.env"
expect_eq "missing socket status" "$STATUS" 1
expect_fatal "missing socket message" "$ERR" \
  "container socket unavailable (Docker or Podman): stat $TMP/missing.sock: no such file or directory"

for listen in "127.0.0.1" "::1:80" "[::1]"; do
  base_env "$PORT" false
  AGENT_ENV+=("TIDEWHARF_DOCKER_AGENT_LISTEN=$listen")
  run_agent serve --env-file "$TMP/agent.env"
  expect_eq "listen $listen status" "$STATUS" 1
  case "$listen" in
    "::1:80") why="too many colons in address" ;;
    *) why="missing port in address" ;;
  esac
  expect_fatal "listen $listen message" "$ERR" "invalid listen address: address $listen: $why"
done

# A certificate path that cannot be created.
base_env "$PORT" true
AGENT_ENV+=("TIDEWHARF_DOCKER_AGENT_CERT_FILE=$TMP/engine.sock/agent.crt" "TIDEWHARF_DOCKER_AGENT_KEY_FILE=$TMP/engine.sock/agent.key")
run_agent serve --env-file "$TMP/agent.env"
expect_eq "certificate failure status" "$STATUS" 1
last="${ERR##*$'\n'}"
expect_match "certificate failure message" "$last" "${log_line_re}TLS certificate: .+"

# A port in use: the listening lines come first, then the listener's error unchanged.
exec 7< <(exec bash -c 'exec -a tw-e2e-blocker sleep 30')
base_env "$PORT" false
start_agent
base_env "$PORT" false
run_agent serve --env-file "$TMP/agent.env"
expect_eq "port in use status" "$STATUS" 1
expect_fatal "port in use message" "$ERR" "listen tcp 127.0.0.1:$PORT: bind: address already in use"
mapfile -t lines <"$TMP/.stderr"
expect_eq "port in use: three lines" "${#lines[@]}" 3
expect_contains "port in use: listening line first" "${lines[0]:-}" "listening on http://127.0.0.1:$PORT"
stop_agent
expect_eq "first agent stopped with 0" "$STOP_STATUS" 0

# ---------------------------------------------------------------- plain HTTP

PORT=$(free_port)
base_env "$PORT" false
start_agent
URL="http://127.0.0.1:$PORT"

mapfile -t lines <"$TMP/agent.log"
expect_eq "http: two start-up lines" "${#lines[@]}" 2
expect_match "http: listening line" "${lines[0]:-}" \
  "${log_line_re}TideWharf Docker Agent 0\.38\.7 listening on http://127\.0\.0\.1:$PORT; Bearer token configured \(64 chars, redacted\)"
expect_match "http: socket line" "${lines[1]:-}" "${log_line_re}container API socket: $TMP/engine\.sock"
expect_not_contains "token never logged" "$(cat "$TMP/agent.log")" "$TOKEN"
[[ ! -e "$TMP/pki" ]] && pass || fail "TLS off must not touch the certificate"

headers="$(curl -s -D - -o "$TMP/body" "$URL/healthz")"
expect_contains "healthz 200" "$headers" $'HTTP/1.1 200 OK\r\n'
expect_contains "healthz content type" "$headers" $'\r\nContent-Type: application/json\r\n'
expect_contains "healthz cache control" "$headers" $'\r\nCache-Control: no-store\r\n'
expect_contains "healthz length" "$headers" $'\r\nContent-Length: 15\r\n'
expect_match "healthz date" "$headers" $'.*\r\nDate: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9:]{8} GMT\r\n.*'
expect_not_contains "healthz: no fingerprint without TLS" "${headers,,}" "x-tidewharf-agent-certificate-sha256"
expect_eq "healthz body bytes" "$(od -An -c "$TMP/body" | tr -s ' ')" "$(printf '{"status":"ok"}' | od -An -c | tr -s ' ')"
expect_eq "healthz body size" "$(stat -c %s "$TMP/body")" 15

# Method first, token second, for both endpoints; every refusal in the plain-text form.
check_plain() {  # NAME CURL-ARGS... ; expects STATUS_WANT, BODY_WANT
  local name="$1"
  shift
  local out
  out="$(curl -s -D "$TMP/h" -o "$TMP/b" -w '%{http_code}' "$@")"
  expect_eq "$name status" "$out" "$STATUS_WANT"
  expect_eq "$name body" "$(cat "$TMP/b"; echo x)" "$BODY_WANT"$'\n'x
  expect_contains "$name type" "$(cat "$TMP/h")" $'\r\nContent-Type: text/plain; charset=utf-8\r\n'
  expect_contains "$name nosniff" "$(cat "$TMP/h")" $'\r\nX-Content-Type-Options: nosniff\r\n'
}
STATUS_WANT=405 BODY_WANT="method not allowed"
check_plain "POST healthz" -X POST "$URL/healthz"
check_plain "POST diagnostics with token" -X POST -H "Authorization: Bearer $TOKEN" "$URL/v1/diagnostics"
check_plain "DELETE diagnostics without token" -X DELETE "$URL/v1/diagnostics"
head_status="$(curl -s -o /dev/null -w '%{http_code}' -I "$URL/healthz")"
expect_eq "HEAD healthz" "$head_status" 405

STATUS_WANT=401 BODY_WANT="unauthorized"
check_plain "diagnostics without token" "$URL/v1/diagnostics"
check_plain "diagnostics wrong token" -H "Authorization: Bearer ${TOKEN%?}0" "$URL/v1/diagnostics"
check_plain "diagnostics lower-case scheme" -H "Authorization: bearer $TOKEN" "$URL/v1/diagnostics"
check_plain "diagnostics tab after scheme" -H "Authorization: Bearer"$'\t'"$TOKEN" "$URL/v1/diagnostics"
expect_contains "401 challenge" "$(cat "$TMP/h")" $'\r\nWww-Authenticate: Bearer\r\n'

STATUS_WANT=404 BODY_WANT="404 page not found"
for p in /nope /v1 /healthz/ /v1/diagnostics/ /v1/inventory/; do
  check_plain "404 $p" "$URL$p"
done

diag_headers="$(curl -s -D - -o "$TMP/diag" -H "Authorization: Bearer    $TOKEN  " "$URL/v1/diagnostics")"
expect_contains "diagnostics 200 (blanks around the token)" "$diag_headers" $'HTTP/1.1 200 OK\r\n'
expect_contains "diagnostics json" "$diag_headers" $'\r\nContent-Type: application/json\r\n'
expect_contains "diagnostics no-store" "$diag_headers" $'\r\nCache-Control: no-store\r\n'
expect_match "diagnostics body" "$(cat "$TMP/diag")" \
  '\{"rss_bytes":[1-9][0-9]*,"go_heap_alloc_bytes":[1-9][0-9]*,"goroutines":[1-9][0-9]*,"open_fds":[1-9][0-9]*\}'
expect_eq "diagnostics ends with a line feed" "$(tail -c 1 "$TMP/diag" | od -An -c | tr -d ' ')" '\n'

for case in "//healthz?x=1|/healthz?x=1" "/v1/../healthz|/healthz" "/./v1/diagnostics/|/v1/diagnostics/"; do
  path="${case%%|*}"
  want="${case##*|}"
  h="$(curl -s --path-as-is -D - -o /dev/null "$URL$path")"
  expect_contains "301 $path" "$h" $'HTTP/1.1 301 Moved Permanently\r\n'
  expect_contains "301 $path location" "$h" $'\r\nLocation: '"$want"$'\r\n'
done

big="$(printf 'a%.0s' $(seq 1 21000))"
h="$(curl -s -D - -o "$TMP/b" -H "X-Big: $big" "$URL/healthz")"
expect_contains "431 status" "$h" $'HTTP/1.1 431 Request Header Fields Too Large\r\n'
expect_contains "431 closes" "$h" $'\r\nConnection: close\r\n'
expect_eq "431 body" "$(cat "$TMP/b")" "431 Request Header Fields Too Large"

# The header limit covers the request line, the fields and the final empty line: 20,480 bytes.
for size in 20480 20481; do
  head=$'GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: '
  req="$head$(printf 'p%.0s' $(seq 1 $((size - ${#head} - 4))))"$'\r\n\r\n'
  [[ ${#req} == "$size" ]] || fail "request of $size bytes built wrong"
  out="$(timeout 10 bash -c 'exec 3<>"/dev/tcp/127.0.0.1/$0"; printf "%s" "$1" >&3; cat <&3' "$PORT" "$req")"
  want=$([[ $size == 20480 ]] && echo "HTTP/1.1 200 OK" || echo "HTTP/1.1 431 Request Header Fields Too Large")
  expect_contains "header block of $size bytes" "$out" "$want"$'\r\n'
done

# A transfer coding other than "chunked": 501 as Go answers it, and the body is not read as a
# second request.
for te in gzip xchunked 'chunked, gzip'; do
  out="$(raw_exchange "POST /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: $te\r\n\r\nGET /v1/diagnostics HTTP/1.1\r\nHost: x\r\n\r\n")"
  expect_contains "501 status ($te)" "$out" $'HTTP/1.1 501 Not Implemented\r\n'
  expect_contains "501 type ($te)" "$out" $'\r\nContent-Type: text/plain; charset=utf-8\r\n'
  expect_contains "501 closes ($te)" "$out" $'\r\nConnection: close\r\n'
  expect_eq "501 body and nothing after it ($te)" "${out#*$'\r\n\r\n'}" "Unsupported transfer encoding"
done

# A chunked trailer is no request header: an Authorization there authenticates nothing.
out="$(raw_exchange "GET /v1/diagnostics HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n0\r\nAuthorization: Bearer $TOKEN\r\n\r\n")"
expect_contains "token in a trailer: 401" "$out" $'HTTP/1.1 401 Unauthorized\r\n'

bad="$(raw_exchange 'GET /healthz HTTP/1.1\r\nHost: x\r\nno colon here\r\n\r\n')"
expect_contains "400 status" "$bad" $'HTTP/1.1 400 Bad Request\r\n'
expect_contains "400 closes" "$bad" $'\r\nConnection: close\r\n'
expect_eq "400 body" "${bad##*$'\r\n\r\n'}" "400 Bad Request"

piped="$(raw_exchange 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /v1/diagnostics HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n')"
# ("/healthz" ends without a line feed, so the next status line follows on the same line.)
expect_eq "pipelining: answers in order" "$(grep -oE 'HTTP/1.1 [0-9]{3}' <<<"$piped" | tr '\n' '|')" \
  'HTTP/1.1 200|HTTP/1.1 401|HTTP/1.1 200|'

keep="$(curl -s -o /dev/null -o /dev/null -w '%{num_connects}\n' "$URL/healthz" "$URL/healthz")"
expect_eq "keep-alive: one connection for two requests" "$(tr '\n' ' ' <<<"$keep")" "1 0 "

began=$(date +%s%N)
silent="$(raw_exchange 'GET /healthz HTTP/1.1\r\n' 15)"
waited=$((($(date +%s%N) - began) / 1000000))
expect_eq "silent client gets nothing" "$silent" ""
((waited >= 2500 && waited < 9000)) && pass || fail "silent client cut after ${waited} ms, want about 3000"

stop_agent
expect_eq "SIGTERM: exit 0" "$STOP_STATUS" 0
expect_eq "SIGTERM: nothing more logged" "$(wc -l <"$TMP/agent.log")" 2

# ---------------------------------------------------------------- HTTPS: HTTP/1.1 and HTTP/2

PORT=$(free_port)
base_env "$PORT" true
start_agent
URL="https://127.0.0.1:$PORT"
# (start_agent's probe connection is logged as a failed handshake, as any such client is.)
mapfile -t lines < <(grep -v 'http: TLS handshake error' "$TMP/agent.log")
fp="$(openssl x509 -in "$TMP/pki/agent.crt" -noout -fingerprint -sha256 | sed 's/.*=//; s/://g' | tr 'A-F' 'a-f')"
expect_match "fingerprint computed" "$fp" '[0-9a-f]{64}'
expect_eq "https: four start-up lines" "${#lines[@]}" 4
expect_match "generated line" "${lines[0]:-}" "${log_line_re}generated self-signed TLS certificate; SHA-256 $fp"
expect_match "certificate line" "${lines[1]:-}" \
  "${log_line_re}TLS certificate: subject=.+ valid_until=[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z SHA-256=$fp"
expect_match "https listening line" "${lines[2]:-}" \
  "${log_line_re}TideWharf Docker Agent 0\.38\.7 listening on https://127\.0\.0\.1:$PORT; Bearer token configured \(64 chars, redacted\)"

for proto in http1.1 http2; do
  h="$(curl -sk --"$proto" -D - -o "$TMP/body" -w '%{http_version}' "$URL/healthz")"
  want_version=$([[ $proto == http2 ]] && echo 2 || echo 1.1)
  expect_eq "$proto: ALPN version" "${h##*$'\n'}" "$want_version"
  expect_contains "$proto: fingerprint header" "${h,,}" $'\r\nx-tidewharf-agent-certificate-sha256: '"$fp"$'\r\n'
  expect_eq "$proto: healthz body" "$(cat "$TMP/body")" '{"status":"ok"}'
  expect_eq "$proto: healthz size" "$(stat -c %s "$TMP/body")" 15
  code="$(curl -sk --"$proto" -o "$TMP/b" -w '%{http_code}' "$URL/v1/diagnostics")"
  expect_eq "$proto: diagnostics without token" "$code" 401
  code="$(curl -sk --"$proto" -o "$TMP/b" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$URL/v1/diagnostics")"
  expect_eq "$proto: diagnostics" "$code" 200
  expect_match "$proto: diagnostics body" "$(cat "$TMP/b")" '\{"rss_bytes":[0-9]+,"go_heap_alloc_bytes":[0-9]+,"goroutines":[0-9]+,"open_fds":[0-9]+\}'
  code="$(curl -sk --"$proto" -o "$TMP/b" -w '%{http_code}' -H "X-Big: $big" "$URL/healthz")"
  expect_eq "$proto: 431" "$code" 431
  expect_eq "$proto: 431 body" "$(cat "$TMP/b")" "431 Request Header Fields Too Large"
  code="$(curl -sk --"$proto" -o "$TMP/b" -w '%{http_code}' "$URL/missing")"
  expect_eq "$proto: 404" "$code" 404
done
alpn="$(openssl s_client -connect "127.0.0.1:$PORT" -alpn h2,http/1.1 </dev/null 2>/dev/null | tr -d "\\0")"
expect_contains "ALPN prefers h2" "$alpn" "ALPN protocol: h2"

# HTTPS/1.1 pipelining and keep-alive through openssl s_client.
piped="$( (printf 'GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n'; sleep 3) |
  timeout 10 openssl s_client -quiet -connect "127.0.0.1:$PORT" -alpn http/1.1 2>/dev/null)"
expect_eq "https pipelining: two answers" "$(grep -oE 'HTTP/1.1 200 OK' <<<"$piped" | wc -l)" 2

# A client speaking garbage is logged and the server goes on.
raw_exchange '\x16\x03\x01\x00\x05hello-not-tls' 5 >/dev/null
raw_exchange 'GET / HTTP/1.1\r\n\r\n' 5 >/dev/null
code="$(curl -sk --http2 -o /dev/null -w '%{http_code}' "$URL/healthz")"
expect_eq "server goes on after garbage" "$code" 200
expect_contains "handshake failure logged" "$(cat "$TMP/agent.log")" "http: TLS handshake error from 127.0.0.1:"

stop_agent
expect_eq "https SIGTERM: exit 0" "$STOP_STATUS" 0

# An existing pair is kept: no "generated" line on the second start.
PORT=$(free_port)
base_env "$PORT" true
start_agent
expect_not_contains "second start: pair kept" "$(cat "$TMP/agent.log")" "generated self-signed"
expect_contains "second start: same fingerprint" "$(cat "$TMP/agent.log")" "SHA-256=$fp"
kill -INT "$AGENT_PID"
wait "$AGENT_PID"
expect_eq "SIGINT: exit 0" "$?" 0

finish
