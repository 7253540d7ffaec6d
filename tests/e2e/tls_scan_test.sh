#!/usr/bin/env bash
# What a TLS scanner sees of `serve`: TLS 1.2 and 1.3 only, forward-secret AEAD suites only,
# the groups X25519 and P-256/384/521, no renegotiation and no compression.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

if ! command -v sslscan >/dev/null; then
  fail "sslscan is not installed (scripts/install-deps installs it)"
  finish
fi

PORT="$(free_port)"

TIDEWHARF_DOCKER_AGENT_TOKEN=0123456789abcdef0123456789abcdef TIDEWHARF_DOCKER_PUBLIC_IP_URL="" \
  "$AGENT" serve --env-file "$TMP/agent.env" --listen "127.0.0.1:$PORT" --hostname agent.test \
  --cert-file "$TMP/agent.crt" --key-file "$TMP/agent.key" </dev/null >"$TMP/serve.out" 2>"$TMP/serve.log" &
SERVER_PID=$!
on_exit kill -9 "$SERVER_PID"
wait_listening "$PORT" || fail "serve did not listen on $PORT: $(cat "$TMP/serve.log")"

sslscan --no-colour --xml="$TMP/scan.xml" "127.0.0.1:$PORT" >"$TMP/scan.txt" 2>&1
expect_eq "sslscan status" "$?" 0
XML="$(cat "$TMP/scan.xml")"
expect_contains "scan reached the server" "$XML" "<ssltest host=\"127.0.0.1\""

# attr NAME LINE: the value of attribute NAME in one XML element line.
attr() { sed -n "s/.* $1=\"\\([^\"]*\\)\".*/\\1/p" <<<"$2"; }

enabled="$(grep '<protocol ' "$TMP/scan.xml" | grep 'enabled="1"' | while read -r l; do
  echo "$(attr type "$l")$(attr version "$l")"; done | sort | tr '\n' ' ')"
expect_eq "protocols enabled" "$enabled" "tls1.2 tls1.3 "
expect_eq "protocols checked" "$(grep -c '<protocol ' "$TMP/scan.xml")" 6

expect_contains "renegotiation" "$XML" '<renegotiation supported="0"'

CIPHERS="$(grep '<cipher ' "$TMP/scan.xml")"
expect_contains "some suites accepted" "$CIPHERS" "cipher="
while read -r l; do
  [[ -z "$l" ]] && continue
  name="$(attr cipher "$l")"
  version="$(attr sslversion "$l")"
  case "$version:$name" in
    TLSv1.3:TLS_AES_128_GCM_SHA256 | TLSv1.3:TLS_AES_256_GCM_SHA384 | TLSv1.3:TLS_CHACHA20_POLY1305_SHA256) pass ;;
    TLSv1.2:ECDHE-*-AES128-GCM-SHA256 | TLSv1.2:ECDHE-*-AES256-GCM-SHA384 | TLSv1.2:ECDHE-*-CHACHA20-POLY1305) pass ;;
    *) fail "suite not forward-secret AEAD: $version $name" ;;
  esac
done <<<"$CIPHERS"

GROUPS_SEEN="$(grep '<group ' "$TMP/scan.xml" | while read -r l; do attr name "$l"; done | sort -u)"
while read -r g; do
  [[ -z "$g" ]] && continue
  case "$g" in
    x25519 | "secp256r1 (NIST P-256)" | "secp384r1 (NIST P-384)" | "secp521r1 (NIST P-521)") pass ;;
    *) fail "key exchange group not allowed: $g" ;;
  esac
done <<<"$GROUPS_SEEN"
TLS13_GROUPS="$(grep '<group sslversion="TLSv1.3"' "$TMP/scan.xml" | while read -r l; do attr name "$l"; done | sort | tr '\n' ',')"
expect_eq "TLS 1.3 groups" "$TLS13_GROUPS" "secp256r1 (NIST P-256),secp384r1 (NIST P-384),secp521r1 (NIST P-521),x25519,"

# sslscan's OpenSSL has no zlib, so ask the handshake itself: the server picks no compression.
HANDSHAKE="$(openssl s_client -connect "127.0.0.1:$PORT" -servername agent.test -tls1_2 </dev/null 2>&1)"
expect_contains "TLS 1.2 handshake" "$HANDSHAKE" "Protocol  : TLSv1.2"
expect_contains "no compression" "$HANDSHAKE" "Compression: NONE"

# A TLS 1.2 client offering only non-AEAD or static-key suites gets no handshake.
for suite in ECDHE-ECDSA-AES128-SHA256 AES128-GCM-SHA256 ECDHE-ECDSA-AES256-SHA; do
  if openssl s_client -connect "127.0.0.1:$PORT" -tls1_2 -cipher "$suite" </dev/null >/dev/null 2>&1; then
    fail "handshake with $suite succeeded"
  else
    pass
  fi
done

if [[ $E2E_FAILED -gt 0 ]]; then
  cat "$TMP/scan.txt" >&2
fi
finish
