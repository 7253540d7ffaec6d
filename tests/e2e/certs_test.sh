#!/usr/bin/env bash
# The certificate commands driven as an operator would: init, cert-init, print-fingerprint,
# info (text and JSON), the legacy flags, the refusals, and the hand-over to the service
# account as root. Certificates are checked with the openssl command line tool.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

ACCOUNT=tidewharf-docker-agent
COMPLETE="Provisioning complete. Run 'sudo tidewharf-docker-agent provision-code' and paste the code into TideWharf -> Settings -> Docker agents."

CERTS_E2E_CREATED_ACCOUNT=0
certs_e2e_cleanup() {
  if [ "$CERTS_E2E_CREATED_ACCOUNT" = 1 ]; then userdel "$ACCOUNT" >/dev/null 2>&1; fi
}
on_exit certs_e2e_cleanup
T=$TMP

failures=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then
    echo "ok   $what"
  else
    echo "FAIL $what"
    failures=$((failures + 1))
  fi
}
same() { [ "$1" = "$2" ] || { printf '  got:  %q\n  want: %q\n' "$1" "$2"; return 1; }; }
contains() { case "$1" in *"$2"*) return 0 ;; esac; printf '  %q does not contain %q\n' "$1" "$2"; return 1; }
lacks() { case "$1" in *"$2"*) printf '  %q contains %q\n' "$1" "$2"; return 1 ;; esac; return 0; }

# The agent with a clean environment: only what each case passes counts.
agent() { env -i PATH="$PATH" "$AGENT" "$@"; }
# stdout, stderr and status of one run in OUT, ERR, RC.
run() {
  OUT=$(agent "$@" 2>"$T/stderr")
  RC=$?
  ERR=$(cat "$T/stderr")
}
# A fatal run: status 1 and a single log line "YYYY/MM/DD HH:MM:SS MESSAGE".
fatal() {  # fatal MESSAGE-PREFIX
  [ "$RC" = 1 ] || { echo "  status $RC"; return 1; }
  [ -z "$OUT" ] || { echo "  stdout: $OUT"; return 1; }
  [[ "$ERR" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ (.*)$ ]] || { echo "  stderr: $ERR"; return 1; }
  local msg=${BASH_REMATCH[1]}
  [[ "$msg" == "$1"* ]] || { printf '  message %q, want prefix %q\n' "$msg" "$1"; return 1; }
}

text_of() { openssl x509 -in "$1" -noout -text; }
mode_of() { stat -c %a "$1"; }
owner_of() { stat -c %U "$1"; }
# Content hash, mode, owner, inode and modification time of everything below a directory.
snapshot() {
  find "$1" -printf '%p %m %U %i %T@\n' | sort
  find "$1" -type f -print0 | sort -z | xargs -0 sha256sum
}

umask 022

# ---- init twice on a fresh directory ----
D=$T/init
FLAGS=(--env-file "$D/etc/agent.env" --cert-file "$D/lib/agent.crt" --key-file "$D/lib/agent.key" --hostname agent-host)
run init "${FLAGS[@]}"
check "init succeeds" same "$RC" 0
FP=$(der_sha256 "$D/lib/agent.crt")
check "init: created-token, certificate and completion lines" same "$OUT" \
  "Created a random Bearer token in $D/etc/agent.env
Certificate SHA-256: $FP
$COMPLETE"
check "init: environment file holds a 64-hex token, mode 600" \
  bash -c "grep -Eq '^TIDEWHARF_DOCKER_AGENT_TOKEN=[0-9a-f]{64}\$' '$D/etc/agent.env' && [ \$(stat -c %a '$D/etc/agent.env') = 600 ]"
check "init: key 600, certificate 644, directory 750" \
  same "$(mode_of "$D/lib/agent.key") $(mode_of "$D/lib/agent.crt") $(mode_of "$D/lib")" "600 644 750"
BEFORE=$(snapshot "$D")
sleep 1.1  # a rewrite would show in the modification times
run init "${FLAGS[@]}"
check "second init succeeds" same "$RC" 0
check "second init: only the certificate and completion lines" same "$OUT" "Certificate SHA-256: $FP
$COMPLETE"
check "second init writes nothing" same "$(snapshot "$D")" "$BEFORE"

# ---- init with TLS off ----
D=$T/init-notls
run init --env-file "$D/agent.env" --cert-file "$D/lib/agent.crt" --key-file "$D/lib/agent.key" --tls=false
check "init --tls=false: no certificate line" same "$OUT" "Created a random Bearer token in $D/agent.env
$COMPLETE"
check "init --tls=false: no certificate files" bash -c "[ ! -e '$D/lib' ]"

# ---- cert-init, print-fingerprint and the legacy flags ----
D=$T/certinit
CF=(--env-file "$D/none.env" --cert-file "$D/a/agent.crt" --key-file "$D/a/agent.key" --hostname agent-host --tls=false)
run cert-init "${CF[@]}"
check "cert-init prints the fingerprint of the DER (whatever --tls says)" same "$OUT" "$(der_sha256 "$D/a/agent.crt")"
FP=$OUT
check "cert-init: fingerprint is 64 lower-case hex" bash -c "[[ '$FP' =~ ^[0-9a-f]{64}\$ ]]"
check "cert-init: the PEM text hash differs from the fingerprint" bash -c "[ \"\$(sha256sum < '$D/a/agent.crt' | cut -d' ' -f1)\" != '$FP' ]"
check "cert-init writes no environment file" bash -c "[ ! -e '$D/none.env' ]"
BEFORE=$(snapshot "$D")
run cert-init "${CF[@]}"
check "second cert-init: same fingerprint" same "$OUT" "$FP"
check "second cert-init writes nothing" same "$(snapshot "$D")" "$BEFORE"
run print-fingerprint "${CF[@]}"
check "print-fingerprint" same "$OUT" "$FP"
run -print-fingerprint "${CF[@]}"
check "legacy -print-fingerprint" same "$OUT" "$FP"
run info -print-fingerprint "${CF[@]}"
check "-print-fingerprint overrides the command" same "$OUT" "$FP"
run -init-cert --cert-file "$D/b/agent.crt" --key-file "$D/b/agent.key" --env-file "$D/none.env"
check "legacy -init-cert creates a pair" same "$OUT" "$(der_sha256 "$D/b/agent.crt" 2>/dev/null)"
check "the key belongs to the certificate" same \
  "$(openssl pkey -in "$D/a/agent.key" -pubout)" "$(openssl x509 -in "$D/a/agent.crt" -noout -pubkey)"
check "the key is unencrypted PKCS#8" bash -c "head -1 '$D/a/agent.key' | grep -qx -- '-----BEGIN PRIVATE KEY-----' && [ \$(grep -c BEGIN '$D/a/agent.key') = 1 ]"

# ---- contents, read back by openssl ----
for host in 192.0.2.7 2001:db8::7 agent-host ""; do
  D=$T/host-${host//:/_}
  run cert-init --env-file "$D/none.env" --cert-file "$D/agent.crt" --key-file "$D/agent.key" --hostname="$host"
  TEXT=$(text_of "$D/agent.crt")
  case "$host" in
    192.0.2.7) want_san="IP Address:192.0.2.7"; want_subject="O = TideWharf Docker Agent, CN = 192.0.2.7" ;;
    2001:db8::7) want_san="IP Address:2001:DB8:0:0:0:0:0:7"; want_subject="O = TideWharf Docker Agent, CN = 2001:db8::7" ;;
    agent-host) want_san="DNS:agent-host"; want_subject="O = TideWharf Docker Agent, CN = agent-host" ;;
    "") want_san=""; want_subject="O = TideWharf Docker Agent" ;;
  esac
  check "[$host] version 3, ECDSA-SHA256, P-256" bash -c "grep -q 'Version: 3 (0x2)' <<<'$TEXT' && grep -q 'Signature Algorithm: ecdsa-with-SHA256' <<<'$TEXT' && grep -q 'NIST CURVE: P-256' <<<'$TEXT'"
  check "[$host] subject and issuer" same "$(openssl x509 -in "$D/agent.crt" -noout -subject -issuer)" \
    "subject=$want_subject
issuer=$want_subject"
  check "[$host] extensions" same "$(grep -A1 'X509v3' <<<"$TEXT" | grep -v '^--$' | sed 's/^ *//; s/ *$//')" \
    "X509v3 extensions:
X509v3 Key Usage: critical
Digital Signature
X509v3 Extended Key Usage:
TLS Web Server Authentication
X509v3 Basic Constraints: critical
CA:FALSE${want_san:+
X509v3 Subject Alternative Name:
$want_san}"
  check "[$host] no key identifiers" lacks "$TEXT" "Key Identifier"
  start=$(date -u -d "$(openssl x509 -in "$D/agent.crt" -noout -startdate | cut -d= -f2)" +%s)
  end=$(date -u -d "$(openssl x509 -in "$D/agent.crt" -noout -enddate | cut -d= -f2)" +%s)
  now=$(date -u +%s)
  check "[$host] not before is about five minutes ago" bash -c "[ $((now - start)) -ge 300 ] && [ $((now - start)) -le 360 ]"
  check "[$host] not after is ten calendar years later" same \
    "$(date -u -d "@$end" +%m-%dT%H:%M:%S)" "$(date -u -d "@$((start + 300))" +%m-%dT%H:%M:%S)"
  check "[$host] serial at most 128 bits" bash -c "s=\$(openssl x509 -in '$D/agent.crt' -noout -serial | cut -d= -f2); [ \${#s} -le 32 ]"
done

# ---- refusals ----
D=$T/refuse
mkdir -p "$D"
agent cert-init --cert-file "$D/a.crt" --key-file "$D/a.key" --env-file "$D/none.env" >/dev/null
agent cert-init --cert-file "$D/b.crt" --key-file "$D/b.key" --env-file "$D/none.env" >/dev/null
refuse() {  # refuse NAME CERT KEY MESSAGE-PREFIX [COMMAND]
  local name=$1 cert=$2 key=$3 want=$4 command=${5:-cert-init}
  local before
  before=$(snapshot "$D")
  run "$command" --cert-file "$cert" --key-file "$key" --env-file "$D/none.env"
  check "refusal: $name" fatal "$want"
  check "refusal leaves the files: $name" same "$(snapshot "$D")" "$before"
}
refuse "certificate without key" "$D/a.crt" "$D/missing.key" \
  "only one TLS certificate/key file exists; refusing to replace the other"
refuse "key without certificate" "$D/missing.crt" "$D/a.key" \
  "only one TLS certificate/key file exists; refusing to replace the other"
mkdir -p "$D/dir.crt"
refuse "directory at the certificate path" "$D/dir.crt" "$D/a.key" "TLS certificate/key path points to a directory"
refuse "key of another certificate" "$D/a.crt" "$D/b.key" "load TLS certificate/key: "
cat "$D/a.key" "$D/a.crt" >"$D/keyfirst.crt"
refuse "key block first in the certificate file" "$D/keyfirst.crt" "$D/a.key" "$D/keyfirst.crt does not contain a PEM certificate"
refuse "key block first, print-fingerprint" "$D/keyfirst.crt" "$D/a.key" "$D/keyfirst.crt does not contain a PEM certificate" print-fingerprint
head -c 300 "$D/a.crt" >"$D/truncated.crt"
refuse "truncated certificate" "$D/truncated.crt" "$D/a.key" "load TLS certificate/key: "
refuse "truncated certificate, print-fingerprint" "$D/truncated.crt" "$D/a.key" "$D/truncated.crt does not contain a PEM certificate" print-fingerprint
echo "not pem" >"$D/text.crt"
refuse "not PEM, print-fingerprint" "$D/text.crt" "$D/a.key" "$D/text.crt does not contain a PEM certificate" print-fingerprint
refuse "missing, print-fingerprint" "$D/missing.crt" "$D/a.key" "open $D/missing.crt: no such file or directory" print-fingerprint

# ---- info ----
D=$T/info
mkdir -p "$D"
TOKEN=$(printf 'a%.0s' $(seq 64))
printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%s\n' "$TOKEN" >"$D/agent.env"
IF=(--env-file "$D/agent.env" --listen 0.0.0.0:9876 --hostname agent-host --docker-socket /run/test.sock
    --cert-file "$D/agent.crt" --key-file "$D/agent.key")
HEAD_HTTPS="TideWharf Docker Agent 0.38.7
Listen: https://0.0.0.0:9876
Hostname: agent-host
Docker socket: /run/test.sock
Configuration: $D/agent.env
Bearer token: configured=true length=64"
REDACTED="Token redacted. Use 'sudo tidewharf-docker-agent info --show-token' or 'show-token' to reveal it."

run info "${IF[@]}" --tls=false
check "info, TLS off" same "$OUT" "TideWharf Docker Agent 0.38.7
Listen: http://0.0.0.0:9876
Hostname: agent-host
Docker socket: /run/test.sock
Configuration: $D/agent.env
Bearer token: configured=true length=64
TLS certificate: disabled
$REDACTED"
run info "${IF[@]}" --tls=false --json
check "info --json, TLS off" same "$OUT" "{
  \"version\": \"0.38.7\",
  \"listen\": \"0.0.0.0:9876\",
  \"tls\": false,
  \"hostname\": \"agent-host\",
  \"docker_socket\": \"/run/test.sock\",
  \"environment_file\": \"$D/agent.env\",
  \"token_configured\": true,
  \"token_length\": 64,
  \"certificate_status\": \"disabled\"
}"

run info "${IF[@]}"
check "info, certificate missing" same "$OUT" "$HEAD_HTTPS
TLS certificate: missing
$REDACTED"
run info "${IF[@]}" --json --show-token
check "info --json --show-token, certificate missing" same "$OUT" "{
  \"version\": \"0.38.7\",
  \"listen\": \"0.0.0.0:9876\",
  \"tls\": true,
  \"hostname\": \"agent-host\",
  \"docker_socket\": \"/run/test.sock\",
  \"environment_file\": \"$D/agent.env\",
  \"token_configured\": true,
  \"token_length\": 64,
  \"token\": \"$TOKEN\",
  \"certificate_status\": \"missing\"
}"

# What openssl says about a certificate, in the report's forms.
describe() {  # describe CERT -> sets SERIAL FROM UNTIL
  SERIAL=$(openssl x509 -in "$1" -noout -serial | cut -d= -f2 | tr A-F a-f | sed 's/^0*//; s/^$/0/')
  FROM=$(date -u -d "$(openssl x509 -in "$1" -noout -startdate | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ)
  UNTIL=$(date -u -d "$(openssl x509 -in "$1" -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ)
}
agent cert-init "${IF[@]}" >/dev/null
describe "$D/agent.crt"
FP=$(der_sha256 "$D/agent.crt")
BLOCK="TLS certificate: present
  Certificate: $D/agent.crt
  Private key: $D/agent.key (contents never displayed)
  SHA-256: $FP
  Subject: CN=agent-host,O=TideWharf Docker Agent
  Issuer: CN=agent-host,O=TideWharf Docker Agent
  Serial: $SERIAL
  Valid from: $FROM
  Valid until: $UNTIL
  Valid now: true
  DNS SAN: agent-host
  IP SAN: 
  Signature algorithm: ECDSA-SHA256
  Public key algorithm: ECDSA"
run info "${IF[@]}"
check "info, certificate present" same "$OUT" "$HEAD_HTTPS
$BLOCK
$REDACTED"
run info "${IF[@]}" --show-token
check "info --show-token shows the value and no redaction line" same "$(head -n 20 <<<"$OUT")" "$HEAD_HTTPS value=$TOKEN
$BLOCK"
check "info --show-token ends with the provisioning code" same "$(sed -n 21p <<<"$OUT")" \
  "Provisioning code (sensitive, paste into TideWharf -> Settings -> Docker agents):"
check "info --show-token: the code line" same "$(sed -n 22p <<<"$OUT" | cut -c1-6)$(wc -l <<<"$OUT")" "TWAG1-22"
check "info --show-token: no redaction line" lacks "$OUT" "Token redacted"
run info "${IF[@]}" --json
check "info --json, certificate present" same "$OUT" "{
  \"version\": \"0.38.7\",
  \"listen\": \"0.0.0.0:9876\",
  \"tls\": true,
  \"hostname\": \"agent-host\",
  \"docker_socket\": \"/run/test.sock\",
  \"environment_file\": \"$D/agent.env\",
  \"token_configured\": true,
  \"token_length\": 64,
  \"certificate\": {
    \"path\": \"$D/agent.crt\",
    \"key_path\": \"$D/agent.key\",
    \"sha256\": \"$FP\",
    \"subject\": \"CN=agent-host,O=TideWharf Docker Agent\",
    \"issuer\": \"CN=agent-host,O=TideWharf Docker Agent\",
    \"serial\": \"$SERIAL\",
    \"not_before\": \"$FROM\",
    \"not_after\": \"$UNTIL\",
    \"dns_names\": [
      \"agent-host\"
    ],
    \"ip_addresses\": null,
    \"signature_algorithm\": \"ECDSA-SHA256\",
    \"public_key_algorithm\": \"ECDSA\",
    \"valid_now\": true
  },
  \"certificate_status\": \"present\"
}"
run info "${IF[@]}" --json --show-token
check "info --json --show-token prints the JSON only" same "$(jq -r '"\(.token) \(keys | length)"' <<<"$OUT")" "$TOKEN 11"

# An expired certificate, made here with openssl ca.
E=$T/expired
mkdir -p "$E"
touch "$E/index.txt"
echo 1F >"$E/serial"
cat >"$E/ca.cnf" <<EOF
[ca]
default_ca = here
[here]
database = $E/index.txt
serial = $E/serial
new_certs_dir = $E
default_md = sha256
policy = any
unique_subject = no
copy_extensions = copy
[any]
organizationName = optional
commonName = supplied
EOF
openssl ecparam -name prime256v1 -genkey -noout 2>/dev/null | openssl pkcs8 -topk8 -nocrypt -out "$E/agent.key"
openssl req -new -key "$E/agent.key" -subj "/O=Old, Inc./CN=expired-host" -addext "subjectAltName=IP:192.0.2.9" -out "$E/req.csr"
openssl ca -batch -config "$E/ca.cnf" -selfsign -keyfile "$E/agent.key" -in "$E/req.csr" -notext \
  -startdate 20200101000000Z -enddate 20210101000000Z -out "$E/agent.crt" >/dev/null 2>&1
run info "${IF[@]}" --cert-file "$E/agent.crt" --key-file "$E/agent.key"
check "info, expired certificate" same "$(sed -n '7,21p' <<<"$OUT")" "TLS certificate: present
  Certificate: $E/agent.crt
  Private key: $E/agent.key (contents never displayed)
  SHA-256: $(der_sha256 "$E/agent.crt")
  Subject: CN=expired-host,O=Old\, Inc.
  Issuer: CN=expired-host,O=Old\, Inc.
  Serial: 1f
  Valid from: 2020-01-01T00:00:00Z
  Valid until: 2021-01-01T00:00:00Z
  Valid now: false
  DNS SAN: 
  IP SAN: 192.0.2.9
  Signature algorithm: ECDSA-SHA256
  Public key algorithm: ECDSA
$REDACTED"
run print-fingerprint --cert-file "$E/agent.crt" --env-file "$D/agent.env"
check "expired pair: print-fingerprint" same "$OUT" "$(der_sha256 "$E/agent.crt")"
run cert-init --cert-file "$E/agent.crt" --key-file "$E/agent.key" --env-file "$D/agent.env"
check "expired pair: cert-init keeps it" same "$OUT" "$(der_sha256 "$E/agent.crt")"
run info "${IF[@]}" --cert-file "$D/agent.env/agent.crt"
check "info: certificate status query fails, nothing printed" fatal "stat $D/agent.env/agent.crt: not a directory"
echo "not pem" >"$D/text.crt"
run info "${IF[@]}" --cert-file "$D/text.crt"
check "info: not a certificate, nothing printed" fatal "$D/text.crt does not contain a PEM certificate"

# ---- hand-over to the service account ----
if [ "$(id -u)" != 0 ]; then
  echo "FAIL the ownership cases need root"
  failures=$((failures + 1))
else
  if ! getent passwd "$ACCOUNT" >/dev/null; then
    useradd --system --no-create-home --shell /usr/sbin/nologin "$ACCOUNT" && CERTS_E2E_CREATED_ACCOUNT=1
  fi
  check "service account exists" bash -c "getent passwd '$ACCOUNT' >/dev/null"
  O=$T/own
  mkdir -p "$O"
  chmod 755 "$T" "$O"
  run cert-init --cert-file "$O/same/agent.crt" --key-file "$O/same/agent.key" --env-file "$O/none.env"
  check "as root: key, certificate and their directory change owner" same \
    "$(owner_of "$O/same/agent.key") $(owner_of "$O/same/agent.crt") $(owner_of "$O/same")" "$ACCOUNT $ACCOUNT $ACCOUNT"
  check "as root: modes stay" same "$(mode_of "$O/same/agent.key") $(mode_of "$O/same/agent.crt")" "600 644"
  run cert-init --cert-file "$O/c/agent.crt" --key-file "$O/k/agent.key" --env-file "$O/none.env"
  check "different directories: both files change owner, neither directory" same \
    "$(owner_of "$O/k/agent.key") $(owner_of "$O/c/agent.crt") $(owner_of "$O/k") $(owner_of "$O/c")" "$ACCOUNT $ACCOUNT root root"
  chown root:root "$O/same/agent.key" "$O/same/agent.crt" "$O/same"
  run cert-init --cert-file "$O/same/agent.crt" --key-file "$O/same/agent.key" --env-file "$O/none.env"
  check "existing pair: cert-init changes no owner" same \
    "$(owner_of "$O/same/agent.key") $(owner_of "$O/same/agent.crt") $(owner_of "$O/same")" "root root root"
  run init --env-file "$O/init/agent.env" --cert-file "$O/init/lib/agent.crt" --key-file "$O/init/lib/agent.key"
  check "init as root: the new pair is handed over, the environment file is not" same \
    "$(owner_of "$O/init/lib/agent.key") $(owner_of "$O/init/lib/agent.crt") $(owner_of "$O/init/lib") $(owner_of "$O/init/agent.env")" \
    "$ACCOUNT $ACCOUNT $ACCOUNT root"

  # Without the account: a private mount namespace sees a user database lacking it.
  grep -v "^$ACCOUNT:" /etc/passwd >"$T/passwd"
  unshare -m bash -c "mount --bind '$T/passwd' /etc/passwd && ! getent passwd $ACCOUNT >/dev/null &&
    env -i PATH='$PATH' '$AGENT' cert-init --cert-file '$O/noacct/agent.crt' --key-file '$O/noacct/agent.key' --env-file '$O/none.env'" \
    >"$T/out" 2>"$T/err"
  check "without the account: cert-init succeeds" same "$?" 0
  check "without the account: nothing changes owner" same \
    "$(owner_of "$O/noacct/agent.key") $(owner_of "$O/noacct/agent.crt") $(owner_of "$O/noacct")" "root root root"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all certificate checks passed"
