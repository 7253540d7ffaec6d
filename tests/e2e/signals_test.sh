#!/usr/bin/env bash
# serve's lifecycle signals and core dumps: SIGHUP stops it gracefully like SIGTERM, SIGUSR1
# and SIGUSR2 leave it serving, and neither serve nor an administration command is dumpable
# (the kernel then hands its /proc entries to root even though it runs as another user).
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

if [[ "$(id -u)" != 0 ]]; then
  fail "these checks need root (to run the agent as another user)"
  finish
fi

AS=(setpriv --reuid=65534 --regid=65534 --clear-groups)
TOKEN=0123456789abcdef0123456789abcdef
chmod 711 "$TMP"

# start_serve: serve over plain HTTP as nobody; sets PID and PORT once it listens.
start_serve() {
  PORT=$(free_port)
  "${AS[@]}" "$AGENT" serve --env-file /nonexistent/agent.env --token "$TOKEN" --tls=false \
    --docker-socket /dev/null --listen "127.0.0.1:$PORT" </dev/null >"$TMP/serve.out" 2>"$TMP/serve.log" &
  PID=$!
  on_exit kill -9 "$PID"
  for _ in $(seq 1 100); do
    if curl -fs -o /dev/null --max-time 2 "http://127.0.0.1:$PORT/healthz"; then
      return 0
    fi
    sleep 0.1
  done
  fail "serve did not answer: $(cat "$TMP/serve.log")"
  return 1
}

# exits_within SECONDS: waits for PID; sets STATUS, or 999 when it was still running.
exits_within() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    if ! kill -0 "$PID" 2>/dev/null; then
      wait "$PID"
      STATUS=$?
      return
    fi
    sleep 0.1
  done
  STATUS=999
}

start_serve
expect_eq "serve runs as nobody" "$(awk '/^Uid:/ { print $2 }' "/proc/$PID/status")" 65534
expect_eq "serve is not dumpable: its /proc entry belongs to root" "$(stat -c %u "/proc/$PID/status")" 0

for sig in USR1 USR2; do
  kill -s "$sig" "$PID"
  sleep 0.3
  expect_eq "SIGUSR: serve still runs after SIG$sig" "$(kill -0 "$PID" 2>/dev/null && echo yes)" yes
  expect_eq "SIGUSR: still answers after SIG$sig" \
    "$(curl -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:$PORT/healthz")" 200
done

kill -s HUP "$PID"
exits_within 7
expect_eq "SIGHUP: graceful stop with status 0" "$STATUS" 0
if (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null; then
  fail "SIGHUP: the port still listens"
else
  pass
fi

# SIGTERM is unchanged.
start_serve
kill -s TERM "$PID"
exits_within 7
expect_eq "SIGTERM: graceful stop with status 0" "$STATUS" 0

# An administration command holding the token: provision-code waiting for a lock held
# elsewhere is caught in the act.
K="$TMP/keys"
mkdir "$K"
chown 65534:65534 "$K"
COMMON=(--env-file /nonexistent/agent.env --token "$TOKEN" --docker-socket /dev/null --endpoint-host 127.0.0.1
  --cert-file "$K/agent.crt" --key-file "$K/agent.key")
"${AS[@]}" "$AGENT" cert-init "${COMMON[@]}" >/dev/null 2>&1
"${AS[@]}" touch "$K/.enrollment.lock"
flock "$K/.enrollment.lock" sleep 8 &
HOLDER=$!
on_exit kill "$HOLDER"
sleep 0.3
"${AS[@]}" "$AGENT" provision-code "${COMMON[@]}" </dev/null >/dev/null 2>&1 &
PID=$!
sleep 1
expect_eq "provision-code runs as nobody" "$(awk '/^Uid:/ { print $2 }' "/proc/$PID/status" 2>/dev/null)" 65534
expect_eq "provision-code is not dumpable" "$(stat -c %u "/proc/$PID/status" 2>/dev/null)" 0
wait "$PID"

finish
