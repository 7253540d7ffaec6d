#!/usr/bin/env bash
# An operator's whole path on a fresh directory: init, serve over TLS, provision-code, then
# the panel's side: decode the code, pin the certificate by its fingerprint, redeem the
# one-time secret for the token, read the inventory with it. Then the endpoint's refusals:
# a used code, the rate limit, odd Authorization headers, plain HTTP; and codes created
# while others are being redeemed are never lost.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

PKI="$TMP/pki"
ENVF="$TMP/agent.env"
FILES=(--env-file "$ENVF" --cert-file "$PKI/agent.crt" --key-file "$PKI/agent.key")

# start_server PORT [FLAGS...]: serve in the background; waits until it listens.
start_server() {
  local port=$1
  shift
  "$AGENT" serve "${FILES[@]}" --listen "127.0.0.1:$port" --docker-socket /var/run/docker.sock \
    --public-ip-url https://127.0.0.1:1/ "$@" \
    </dev/null >"$TMP/serve-$port.out" 2>"$TMP/serve-$port.log" &
  SERVER_PID=$!
  on_exit kill -9 "$SERVER_PID"
  wait_listening "$port" && return 0
  fail "serve did not listen on $port: $(cat "$TMP/serve-$port.log")"
  return 1
}

stop_server() {
  kill -TERM "$SERVER_PID" 2>/dev/null
  wait "$SERVER_PID" 2>/dev/null
}

# new_code PORT: a one-time code for the server on PORT; sets CODE and SECRET.
new_code() {
  run_agent provision-code "${FILES[@]}" --listen "127.0.0.1:$1" --endpoint-host 127.0.0.1
  CODE="$OUT"
  SECRET="$(decode "$CODE" | jq -r .enroll)"
}

# enroll URL AUTH-HEADER-VALUE: POST to /v1/enroll; sets CODE_HTTP, BODY, HDRS, SECS.
# An empty header value sends no Authorization header.
enroll() {
  local auth=()
  [[ -n "$2" ]] && auth=(-H "Authorization: $2")
  local w
  w="$(curl -sk ${CURL_OPTS[@]+"${CURL_OPTS[@]}"} -X POST ${auth[@]+"${auth[@]}"} -D "$TMP/hdrs" -o "$TMP/body" -w '%{http_code} %{time_total}' \
    --max-time 10 "$1/v1/enroll")"
  CODE_HTTP="${w%% *}"
  SECS="${w#* }"
  BODY="$(cat "$TMP/body")"
  HDRS="$(tr -d '\r' <"$TMP/hdrs" | tr 'A-Z' 'a-z')"
}

# at_least SECONDS MIN: true when SECONDS >= MIN (decimal texts).
at_least() {
  awk -v a="$1" -v b="$2" 'BEGIN { exit !(a + 0 >= b + 0) }'
}

# ---- the operator ----

run_agent init "${FILES[@]}"
expect_eq "init status" "$STATUS" 0
expect_contains "init created a token" "$OUT" "Created a random Bearer token in $ENVF"
FP_INIT="$(sed -n 's/^Certificate SHA-256: //p' <<<"$OUT")"
expect_match "init fingerprint" "$FP_INIT" "[0-9a-f]{64}"
TOKEN="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$ENVF")"
expect_match "token in the environment file" "$TOKEN" "[0-9a-f]{64}"

PORT="$(free_port)"
start_server "$PORT" || finish
URL="https://127.0.0.1:$PORT"

BEFORE="$(date +%s)"
run_agent provision-code "${FILES[@]}" --listen "127.0.0.1:$PORT" --endpoint-host " 127.0.0.1 "
AFTER="$(date +%s)"
expect_eq "provision-code status" "$STATUS" 0
expect_eq "one line on stdout" "$(wc -l <"$TMP/.stdout")" 1
CODE="$OUT"
expect_match "code form" "$CODE" "TWAG1-[A-Za-z0-9_-]+"
expect_match "expiry notice on stderr" "$ERR" \
  "One-time code, valid until [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\. The agent service must be running to redeem it\."

# ---- the panel ----

PAYLOAD="$(decode "$CODE")"
expect_eq "payload keys in order" "$(jq -c 'keys_unsorted' <<<"$PAYLOAD")" \
  '["v","name","endpoint","enroll","fingerprint","expires","agent"]'
expect_eq "payload version" "$(jq .v <<<"$PAYLOAD")" 2
expect_eq "payload endpoint" "$(jq -r .endpoint <<<"$PAYLOAD")" "$URL"
expect_eq "payload fingerprint" "$(jq -r .fingerprint <<<"$PAYLOAD")" "$FP_INIT"
expect_eq "payload agent" "$(jq -r .agent <<<"$PAYLOAD")" "0.38.7"
EXPIRES="$(jq .expires <<<"$PAYLOAD")"
# 15 minutes after the moment the code was made, whatever the machine's load.
if (( EXPIRES >= BEFORE + 900 && EXPIRES <= AFTER + 900 )); then pass; else
  fail "expires $EXPIRES not 15 minutes after the command ran ($BEFORE to $AFTER)"
fi
expect_not_contains "token not in the code" "$PAYLOAD" "$TOKEN"
SECRET="$(jq -r .enroll <<<"$PAYLOAD")"
expect_eq "stored expiry equals the code's" "$(jq '.[-1].expires' "$PKI/enrollment.json")" "$EXPIRES"
expect_not_contains "secret not stored in the clear" "$(cat "$PKI/enrollment.json")" "$SECRET"
expect_eq "enrollment file mode" "$(file_mode "$PKI/enrollment.json")" 600
expect_eq "lock file mode" "$(file_mode "$PKI/.enrollment.lock")" 600

# Pin: the certificate the server presents must hash to the fingerprint in the code.
ENDPOINT="$(jq -r .endpoint <<<"$PAYLOAD")"
HOSTPORT="${ENDPOINT#https://}"
SERVED_FP="$(openssl s_client -connect "$HOSTPORT" </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1)"
expect_eq "served certificate matches the pinned fingerprint" "$SERVED_FP" "$(jq -r .fingerprint <<<"$PAYLOAD")"

enroll "$ENDPOINT" "Bearer $SECRET"
expect_eq "redeem status" "$CODE_HTTP" 200
expect_eq "redeem body" "$BODY" "{\"certificate_sha256\":\"$FP_INIT\",\"token\":\"$TOKEN\"}"
expect_eq "redeem body ends with a newline" "$(tail -c1 "$TMP/body" | od -An -c | tr -d ' ')" '\n'
expect_contains "redeem content type" "$HDRS" $'\ncontent-type: application/json'
expect_contains "redeem no-store" "$HDRS" $'\ncache-control: no-store'
expect_eq "redeemed entry removed" "$(cat "$PKI/enrollment.json")" "[]"
GOT_TOKEN="$(jq -r .token "$TMP/body")"

DIAG="$(curl -sk -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $GOT_TOKEN" --max-time 10 "$ENDPOINT/v1/diagnostics")"
expect_eq "diagnostics with the received token" "$DIAG" 200
INV="$(curl -sk -o "$TMP/inv" -w '%{http_code}' -H "Authorization: Bearer $GOT_TOKEN" --max-time 20 "$ENDPOINT/v1/inventory")"
expect_eq "inventory with the received token" "$INV" 200
expect_eq "inventory names the pinned certificate" "$(jq -r .certificate_sha256 "$TMP/inv")" "$FP_INIT"

enroll "$ENDPOINT" "Bearer $SECRET"
expect_eq "second redemption" "$CODE_HTTP" 401
expect_eq "second redemption body" "$BODY" "unknown, expired or used enrollment code"
if at_least "$SECS" 0.3; then pass; else fail "401 came after $SECS s, before the pause"; fi

GET="$(curl -sk -o "$TMP/body" -w '%{http_code}' --max-time 10 "$ENDPOINT/v1/enroll")"
expect_eq "GET is refused" "$GET" 405
expect_eq "GET body" "$(cat "$TMP/body")" "method not allowed"

# Odd Authorization headers: all 401 after the pause, and the code stays usable. A pause
# between attempts keeps the limiter out of the way. HTTP/1.1, because HTTP/2 clients refuse
# to send header values with surrounding blanks.
new_code "$PORT"
CURL_OPTS=(--http1.1)
for auth in "bearer $SECRET" "Bearer	$SECRET" "Bearer$SECRET" "Bearer " "Bearer" "" \
  "Bearer $(head -c 10240 /dev/zero | tr '\0' 'f')" "Basic $SECRET"; do
  sleep 1
  enroll "$ENDPOINT" "$auth"
  expect_eq "odd header [${auth:0:20}] status" "$CODE_HTTP" 401
  if at_least "$SECS" 0.3; then pass; else fail "odd header [${auth:0:20}] answered after $SECS s"; fi
done
sleep 1
enroll "$ENDPOINT" "   Bearer    $SECRET   "
expect_eq "blanks around scheme and secret are ignored" "$CODE_HTTP" 200
CURL_OPTS=()

# Codes created while others are redeemed: none is lost (both processes rewrite the file).
LOST=0
( for i in $(seq 1 12); do
    "$AGENT" provision-code "${FILES[@]}" --listen "127.0.0.1:$PORT" 2>/dev/null
    sleep 0.5
  done >"$TMP/codes" ) &
MAKER=$!
on_exit kill -9 "$MAKER"
DONE=0
DEADLINE=$((SECONDS + 90))
while (( DONE < 12 && SECONDS < DEADLINE )); do
  LINE="$(sed -n "$((DONE + 1))p" "$TMP/codes")"
  if [[ -z "$LINE" ]]; then sleep 0.05; continue; fi
  S="$(decode "$LINE" | jq -r .enroll)"
  enroll "$ENDPOINT" "Bearer $S"
  if [[ "$CODE_HTTP" == 429 ]]; then sleep 1; continue; fi
  [[ "$CODE_HTTP" == 200 ]] || LOST=$((LOST + 1))
  DONE=$((DONE + 1))
done
wait "$MAKER"
expect_eq "concurrent creations redeemed" "$DONE" 12
expect_eq "codes lost to concurrent rewrites" "$LOST" 0
stop_server

# ---- the limiter on a fresh server: seven attempts at once over one HTTP/2 connection ----

PORT2="$(free_port)"
start_server "$PORT2" || finish
ARGS=()
for i in $(seq 1 7); do
  ARGS+=(-o "$TMP/par-$i" -w '%{http_code} [%header{retry-after}]\n' "https://127.0.0.1:$PORT2/v1/enroll")
done
STATUSES="$(curl -sk --no-progress-meter --http2 --parallel --parallel-max 7 -X POST -H "Authorization: Bearer wrong" \
  --max-time 10 "${ARGS[@]}" | sort | uniq -c | awk '{print $2 $3 "x" $1}' | tr '\n' ' ')"
expect_eq "six evaluated, one limited with Retry-After 1" "$STATUSES" "401[]x6 429[1]x1 "
expect_eq "429 body" "$(cat "$TMP"/par-* | grep -c '^too many enrollment attempts$')" 1
sleep 1.2
enroll "https://127.0.0.1:$PORT2" "Bearer wrong"
expect_eq "one more attempt a second later" "$CODE_HTTP" 401
stop_server

# ---- plain HTTP: no enrollment, no one-time codes ----

PORT3="$(free_port)"
start_server "$PORT3" --tls=false || finish
for _ in $(seq 1 8); do
  H="$(curl -s -o "$TMP/body" -w '%{http_code}' -X POST -H "Authorization: Bearer x" --max-time 10 "http://127.0.0.1:$PORT3/v1/enroll")"
  expect_eq "plain HTTP enrollment" "$H" 403
done
expect_eq "plain HTTP body" "$(cat "$TMP/body")" "enrollment requires HTTPS"
stop_server
run_agent provision-code "${FILES[@]}" --tls=false --listen "127.0.0.1:$PORT3"
expect_eq "one-time code over HTTP refused" "$STATUS" 1
expect_fatal "one-time code over HTTP message" "$ERR" "one-time codes require HTTPS; use --static with plain HTTP"
run_agent provision-code "${FILES[@]}" --tls=false --static --listen "0.0.0.0:$PORT3" --endpoint-host agent.example
expect_eq "static code over HTTP" "$STATUS" 0
expect_eq "static code payload" "$(decode "$OUT")" \
  "{\"v\":1,\"name\":\"$(hostname)\",\"endpoint\":\"http://agent.example:$PORT3\",\"token\":\"$TOKEN\",\"agent\":\"0.38.7\"}"
expect_eq "static code prints no notice" "$ERR" ""

finish
