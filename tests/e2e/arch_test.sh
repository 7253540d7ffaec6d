#!/usr/bin/env bash
# The agent on the architecture it was built for, run here under qemu-user when that is not this
# machine's (TW_EMULATOR, from the build's target.env): init, serve against the real Docker
# engine, the inventory over HTTP/1.1 and HTTP/2 naming the target's "arch", provision-code and
# its redemption, the stop on SIGTERM. serve sees the engine's data directory on a 64 TiB file
# system, whose block count a 32-bit target reads only with 64-bit statfs.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

# "arch" as Go programs and image platforms name it; the ELF machine the binary must be built for.
case "${TW_DEB_ARCH:-}" in
  amd64) ARCH=amd64 MACHINE="Advanced Micro Devices X86-64" ;;
  arm64) ARCH=arm64 MACHINE=AArch64 ;;
  armhf) ARCH=arm MACHINE=ARM ;;
  *) fail "no target.env beside $AGENT, or an unknown target [${TW_DEB_ARCH:-}]"; finish ;;
esac
expect_eq "the binary is built for $TW_DEB_ARCH" \
  "$(readelf -h "$AGENT" | sed -n 's/^ *Machine: *//p')" "$MACHINE"
if ! docker info >/dev/null 2>&1; then
  fail "Docker does not answer (scripts/engines start)"
  finish
fi

PKI="$TMP/pki"
FILES=(--env-file "$TMP/agent.env" --cert-file "$PKI/agent.crt" --key-file "$PKI/agent.key")
run_agent init "${FILES[@]}"
expect_eq "init status ($ERR)" "$STATUS" 0
FP="$(der_sha256 "$PKI/agent.crt")"
expect_contains "init prints the certificate's fingerprint" "$OUT" "Certificate SHA-256: $FP"
TOKEN="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$TMP/agent.env")"
expect_match "token in the environment file" "$TOKEN" "[0-9a-f]{64}"

ID="tw-arch-$$-$RANDOM"
on_exit docker rm -f "$ID"
docker run -d --name "$ID" -p 80 tidewharf-test-busybox busybox httpd -f -p 80 -h /www >/dev/null
WEB_PORTS="$(docker port "$ID" 80/tcp | sed 's/.*://' | jq -s -c '[80] + . | unique')"

# serve in a mount namespace of its own, where the engine's data directory is a 64 TiB tmpfs
# (2^34 blocks of 4 KiB); the engine and the rest of the machine see nothing of it.
ROOTDIR="$(docker info --format '{{.DockerRootDir}}')"
PORT="$(free_port)"
unshare --mount --propagation private sh -c 'mount -t tmpfs -o size=64T tw-disk "$1" && shift && exec "$@"' \
  sh "$ROOTDIR" $TW_EMULATOR "$AGENT" serve "${FILES[@]}" --listen "127.0.0.1:$PORT" \
  --docker-socket /var/run/docker.sock --public-ip-url "" </dev/null >"$TMP/serve.out" 2>"$TMP/serve.log" &
PID=$!
on_exit kill -9 "$PID"
if ! wait_listening "$PORT" 60; then
  fail "serve did not listen: $(cat "$TMP/serve.log")"
  finish
fi

for proto in 1.1 2; do
  got="$(curl -sk "--http$proto" -o "$TMP/inv" -w '%{http_version} %{http_code}' --max-time 60 \
    -H "Authorization: Bearer $TOKEN" "https://127.0.0.1:$PORT/v1/inventory?system=1")"
  expect_eq "HTTP/$proto: protocol and status" "$got" "$proto 200"
  expect_eq "HTTP/$proto: arch, runtime, certificate" \
    "$(jq -r '[.system.arch, .system.runtime, .certificate_sha256] | join(" ")' "$TMP/inv")" "$ARCH docker $FP"
  expect_eq "HTTP/$proto: the test container's published port" \
    "$(jq -c --arg n "$ID" '[.services[] | select(.container_name == $n) | .private_port, (.bindings[].public_port)] | unique' "$TMP/inv")" \
    "$WEB_PORTS"
  expect_eq "HTTP/$proto: disk of 64 TiB" "$(jq .system.disk_total_bytes "$TMP/inv")" $((64 << 40))
done

run_agent provision-code "${FILES[@]}" --listen "127.0.0.1:$PORT" --endpoint-host 127.0.0.1
expect_eq "provision-code status ($ERR)" "$STATUS" 0
PAYLOAD="$(decode "$OUT")"
expect_eq "code: endpoint, fingerprint, version" "$(jq -r '[.endpoint, .fingerprint, .agent] | join(" ")' <<<"$PAYLOAD")" \
  "https://127.0.0.1:$PORT $FP $($TW_EMULATOR "$AGENT" version)"
got="$(curl -sk -X POST -o "$TMP/enroll" -w '%{http_code}' --max-time 60 \
  -H "Authorization: Bearer $(jq -r .enroll <<<"$PAYLOAD")" "https://127.0.0.1:$PORT/v1/enroll")"
expect_eq "redeem status" "$got" 200
expect_eq "redeem body" "$(cat "$TMP/enroll")" "{\"certificate_sha256\":\"$FP\",\"token\":\"$TOKEN\"}"

expect_sigterm_exit "$PID" "$TMP/serve.log"

finish
