#!/usr/bin/env bash
# The command line as an operator uses it: help, version, flag errors, settings precedence in
# the flag listing, and the token commands on temporary environment files.
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

# Settings of the calling environment must not leak into the checks.
while read -r name; do unset "$name"; done < <(compgen -e | grep '^TIDEWHARF_')

USAGE='TideWharf Docker Agent commands:
  serve (default)      Run the HTTPS Docker inventory server
  init                 Generate missing token and certificate, preserve existing secrets
  info [--show-token]  Show endpoint, TLS certificate details and token status
  show-token           Print the full Bearer token (sensitive)
  provision-code       Print a one-time code (endpoint, fingerprint, enrollment secret) for the TideWharf panel
                       --ttl 15m sets its lifetime, --static prints a reusable code with the token
  rotate-token         Replace the Bearer token (service restart required)
  cert-init            Create a missing TLS certificate and key
  print-fingerprint    Print current TLS certificate SHA-256 fingerprint
  version              Print version
  --env-file PATH      Override /etc/tidewharf/docker-agent.env
  --help               Show command flags'

ENVF="$TMP/agent.env"
: >"$ENVF"
NOFILE="$TMP/does-not-exist.env"
VALID_TOKEN="0123456789abcdef0123456789abcdef"

# A root-only file that the unprivileged user cannot read.
chmod 0755 "$TMP"
SECRET="$TMP/secret.env"
printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%s\n' "$VALID_TOKEN" >"$SECRET"
chmod 0600 "$SECRET"
UNPRIV=nobody

# ---- help ----
for args in "help" "help --nope extra"; do
  run_agent $args
  expect_eq "[$args] status" "$STATUS" 0
  expect_eq "[$args] stdout" "$OUT" "$USAGE"
  expect_eq "[$args] stderr" "$ERR" ""
done
run_agent help
expect_eq "help ends with a line feed" "$(tail -c 1 "$TMP/.stdout" | od -An -c | tr -d ' ')" '\n'

# ---- version ----
run_agent version
expect_eq "version" "$OUT" "0.38.7"
expect_eq "version status" "$STATUS" 0
for args in "version --nope" "version --env-file $TMP" "version -x --env-file=$SECRET"; do
  run_agent $args
  expect_eq "[$args] status" "$STATUS" 0
  expect_eq "[$args] stdout" "$OUT" "0.38.7"
done
AGENT_AS=$UNPRIV run_agent version --env-file "$SECRET"
expect_eq "version as $UNPRIV with an unreadable file" "$OUT/$STATUS" "0.38.7/0"

run_agent -version --env-file "$ENVF"
expect_eq "flag -version" "$OUT/$STATUS" "0.38.7/0"
run_agent show-token --version -print-fingerprint --env-file "$ENVF"
expect_eq "flag -version wins over the command" "$OUT/$STATUS" "0.38.7/0"
run_agent -version --env-file "$TMP"
expect_eq "flag -version with a directory as file: status" "$STATUS" 1
expect_fatal "flag -version with a directory as file" "$ERR" "read $TMP: is a directory"
expect_eq "flag -version with a directory as file: stdout" "$OUT" ""
AGENT_AS=$UNPRIV run_agent -version --env-file "$SECRET"
expect_eq "flag -version as $UNPRIV: status" "$STATUS" 1
expect_fatal "flag -version as $UNPRIV" "$ERR" "read $SECRET: permission denied"

# ---- unknown commands ----
for name in bogus init-cert serve-now HELP ""; do
  run_agent "$name" --env-file "$ENVF"
  expect_eq "command [$name] status" "$STATUS" 1
  expect_eq "command [$name] stdout" "$OUT" ""
  expect_eq "command [$name] stderr is one line" "$(wc -l <"$TMP/.stderr")" 1
  expect_fatal "command [$name]" "$ERR" "unknown command \"$name\" (use 'help')"
done
run_agent $'a\tb\x01' --env-file "$ENVF"
expect_fatal "command with control characters" "$ERR" "unknown command \"a\\tb\\x01\" (use 'help')"
run_agent $'caf\xc3\xa9\xff' --env-file "$ENVF"
expect_fatal "command with non-ASCII and an invalid byte" "$ERR" $'unknown command "caf\xc3\xa9\\xff" (use \'help\')'

# ---- flag problems: message, help, fatal line, status 1 ----
check_flag_error() {
  local label="$1" message="$2"
  shift 2
  run_agent "$@"
  expect_eq "$label status" "$STATUS" 1
  expect_eq "$label stdout" "$OUT" ""
  expect_eq "$label first line" "$(head -n 1 "$TMP/.stderr")" "$message"
  expect_eq "$label usage follows" "$(sed -n '2,14p' "$TMP/.stderr")" "$USAGE"
  expect_eq "$label listing follows" "$(sed -n '15p' "$TMP/.stderr")" "  -advertise-ip string"
  expect_eq "$label listing ends" "$(tail -n 3 "$TMP/.stderr" | head -n 2)" $'  -version\n    \tprint version'
  expect_fatal "$label" "$ERR" "$message"
}
check_flag_error "undefined flag" "flag provided but not defined: -nope" -nope --env-file "$ENVF"
check_flag_error "undefined after command" "flag provided but not defined: -init-cert2" info --init-cert=1 -init-cert2 --env-file "$ENVF"
check_flag_error "missing argument" "flag needs an argument: -listen" --env-file "$ENVF" -listen
check_flag_error "bad boolean" 'invalid boolean value "yes" for -tls: parse error' -tls=yes --env-file "$ENVF"
check_flag_error "duration without unit" 'invalid value "90" for flag -ttl: parse error' provision-code -ttl 90 --env-file "$ENVF"
check_flag_error "three dashes" "bad flag syntax: ---listen" ---listen x --env-file "$ENVF"
check_flag_error "name starting with =" "bad flag syntax: -=x" --env-file "$ENVF" -=x

# ---- left-over arguments ----
run_agent --show-token info --env-file "$ENVF"
expect_eq "--show-token info status" "$STATUS" 1
expect_fatal "--show-token info" "$ERR" "unexpected arguments: info --env-file $ENVF"
run_agent --env-file "$ENVF" --show-token info
expect_fatal "command after flags" "$ERR" "unexpected arguments: info"
run_agent show-token --env-file "$ENVF" -- -json "two words"
expect_fatal "after --" "$ERR" "unexpected arguments: -json two words"
run_agent show-token --env-file "$ENVF" -tls false
expect_fatal "boolean never takes the next argument" "$ERR" "unexpected arguments: false"

# ---- environment file path ----
run_agent show-token --env-file
expect_fatal "--env-file without a path" "$ERR" "--env-file requires a path"
run_agent show-token --env-file=
expect_fatal "--env-file empty" "$ERR" "--env-file cannot be empty"
printf 'TIDEWHARF_DOCKER_HOSTNAME="a"b"\n' >"$TMP/badquote.env"
run_agent show-token --env-file "$TMP/badquote.env"
expect_fatal "bad quoted value" "$ERR" "invalid quoted environment value for TIDEWHARF_DOCKER_HOSTNAME: invalid syntax"

# ---- -h: the listing shows defaults from the environment and the file ----
cat >"$TMP/settings.env" <<'ENVEOF'
# settings for the listing
export TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:1234
TIDEWHARF_DOCKER_HOSTNAME="file \"host\""
TIDEWHARF_DOCKER_AGENT_TLS='false'
TIDEWHARF_DOCKER_SYSTEM_INFO=0
TIDEWHARF_DOCKER_SOCKET=/run/from-file.sock
TIDEWHARF_CONTAINER_SOCKET=/run/ignored-in-file.sock
TIDEWHARF_DOCKER_AGENT_TOKEN=file-token-that-is-long-enough-to-use
TIDEWHARF_DOCKER_PUBLIC_IP_URL=https://file.example/ip
TIDEWHARF_DOCKER_AGENT_CERT_FILE=/file/agent.crt
ENVEOF
AGENT_ENV=(TIDEWHARF_CONTAINER_SOCKET=/run/env-container.sock "TIDEWHARF_DOCKER_ADVERTISE_IP=  192.0.2.9 "
  TIDEWHARF_DOCKER_PUBLIC_IP_URL= TIDEWHARF_DOCKER_ENDPOINT_HOST=panel.example)
run_agent -h --env-file "$TMP/settings.env"
AGENT_ENV=()
expect_eq "-h status" "$STATUS" 0
expect_eq "-h stdout" "$OUT" ""
expect_eq "-h stderr" "$ERR" "$USAGE
  -advertise-ip string
    	preferred host IP (default \"192.0.2.9\")
  -cert-file string
    	TLS certificate file (default \"/file/agent.crt\")
  -docker-socket string
    	Docker Engine or Podman API unix socket ('auto' detects Docker, then Podman) (default \"/run/from-file.sock\")
  -endpoint-host string
    	host or IP placed in the provisioning code (default: advertised/route IP) (default \"panel.example\")
  -env-file string
    	systemd EnvironmentFile path (default \"$TMP/settings.env\")
  -hostname string
    	reported host name (default \"file \\\"host\\\"\")
  -init-cert
    	legacy alias for 'cert-init'
  -json
    	print 'info' as JSON
  -key-file string
    	TLS private key file (default \"/var/lib/tidewharf-docker-agent/agent.key\")
  -listen string
    	listen address (default \"0.0.0.0:1234\")
  -no-system-info
    	do not report host diagnostics (load, memory, network, uptime) (default true)
  -print-fingerprint
    	legacy alias for 'print-fingerprint'
  -public-ip-url string
    	public IP lookup URL
  -show-token
    	include the SECRET Bearer token in 'info' output
  -static
    	provision-code: print a reusable code with the permanent token instead of a one-time code
  -tls
    	serve HTTPS
  -token string
    	Bearer token override (prefer the protected environment file)
  -ttl duration
    	provision-code: lifetime of a one-time code (default 15m0s)
  -version
    	print version"
expect_not_contains "-h never shows the token" "$ERR" "file-token"

# Built-in defaults, an empty listen address from the process environment, the container
# socket variable from the process environment, an unrecognised boolean.
AGENT_ENV=(TIDEWHARF_DOCKER_AGENT_LISTEN= TIDEWHARF_CONTAINER_SOCKET=/run/env-container.sock
  TIDEWHARF_DOCKER_AGENT_TLS=yes TIDEWHARF_DOCKER_SYSTEM_INFO=maybe)
run_agent --help --env-file "$NOFILE"
AGENT_ENV=()
expect_eq "--help status" "$STATUS" 0
expect_contains "empty listen has no default" "$ERR" $'  -listen string\n    \tlisten address\n'
expect_contains "container socket from the environment" "$ERR" "(default \"/run/env-container.sock\")"
expect_contains "unrecognised boolean means on" "$ERR" $'  -tls\n    \tserve HTTPS (default true)\n'
expect_contains "system info stays on" "$ERR" $'uptime)\n  -print-fingerprint'
expect_contains "host name from the system" "$ERR" "reported host name (default \"$(hostname)\")"
expect_contains "built-in public IP URL" "$ERR" "public IP lookup URL (default \"https://"
run_agent -h --env-file "$NOFILE"
expect_contains "built-in socket" "$ERR" "(default \"auto\")"
expect_contains "built-in listen address" "$ERR" "(default \"127.0.0.1:9876\")"

run_agent -h --env-file "$TMP"
expect_eq "-h with an unreadable file: status" "$STATUS" 1
expect_fatal "-h with an unreadable file" "$ERR" "read $TMP: is a directory"

# ---- the legacy alias flags pick the command ----
CERT="$TMP/certs/agent.crt"
KEY="$TMP/certs/agent.key"
run_agent -print-fingerprint -init-cert --env-file "$ENVF" --cert-file "$CERT" --key-file "$KEY"
expect_eq "-print-fingerprint wins over -init-cert: status" "$STATUS" 1
if [[ -e "$CERT" ]]; then fail "-print-fingerprint with -init-cert created a certificate"; else pass; fi
run_agent -init-cert --env-file "$ENVF" --cert-file "$CERT" --key-file "$KEY"
expect_eq "-init-cert: status" "$STATUS" 0
expect_match "-init-cert prints the fingerprint" "$OUT" '[0-9a-f]{64}'
FINGERPRINT="$OUT"
run_agent show-token -print-fingerprint --env-file "$ENVF" --cert-file "$CERT"
expect_eq "-print-fingerprint replaces the command" "$OUT/$STATUS" "$FINGERPRINT/0"

# ---- show-token ----
printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%s\n' "$VALID_TOKEN" >"$TMP/valid.env"
run_agent show-token --env-file "$TMP/valid.env"
expect_eq "show-token" "$OUT/$STATUS" "$VALID_TOKEN/0"
run_agent show-token --env-file "$TMP/valid.env" --token "flag-token-000000000000000"
expect_eq "show-token with the token flag" "$OUT" "flag-token-000000000000000"
run_agent show-token --env-file "$TMP/valid.env" --token=
expect_eq "an empty token flag changes nothing" "$OUT" "$VALID_TOKEN"
AGENT_ENV=("TIDEWHARF_DOCKER_AGENT_TOKEN= env-token-0000000000000000000 ")
run_agent show-token --env-file "$TMP/valid.env"
AGENT_ENV=()
expect_eq "show-token with the token from the environment" "$OUT" "env-token-0000000000000000000"

NO_TOKEN="no valid token configured; run 'sudo tidewharf-docker-agent init'"
for bad in "" "$(printf 'x%.0s' {1..23})" "replace-with-a-long-enough-placeholder"; do
  printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%s\n' "$bad" >"$TMP/bad.env"
  run_agent show-token --env-file "$TMP/bad.env"
  expect_eq "show-token [$bad] status" "$STATUS" 1
  expect_eq "show-token [$bad] stdout" "$OUT" ""
  expect_fatal "show-token [$bad]" "$ERR" "$NO_TOKEN"
done
run_agent show-token --env-file "$NOFILE"
expect_fatal "show-token without a file" "$ERR" "$NO_TOKEN"

# An unreadable file is tolerated only when the environment carries a token.
AGENT_ENV=("TIDEWHARF_DOCKER_AGENT_TOKEN=$VALID_TOKEN-env")
AGENT_AS=$UNPRIV run_agent show-token --env-file "$SECRET"
AGENT_ENV=()
expect_eq "unreadable file with a token in the environment" "$OUT/$STATUS" "$VALID_TOKEN-env/0"
AGENT_AS=$UNPRIV run_agent show-token --env-file "$SECRET"
expect_eq "unreadable file without a token: status" "$STATUS" 1
expect_fatal "unreadable file without a token" "$ERR" "read $SECRET: permission denied"
AGENT_ENV=("TIDEWHARF_DOCKER_AGENT_TOKEN=")
AGENT_AS=$UNPRIV run_agent show-token --env-file "$SECRET"
AGENT_ENV=()
expect_fatal "unreadable file with an empty token" "$ERR" "read $SECRET: permission denied"
AGENT_ENV=("TIDEWHARF_DOCKER_AGENT_TOKEN=$VALID_TOKEN-env")
run_agent show-token --env-file "$TMP"
AGENT_ENV=()
expect_fatal "a read error other than permission is not tolerated" "$ERR" "read $TMP: is a directory"

# ---- rotate-token ----
ROTATE="$TMP/rotate.env"
printf '# keep me\n\nOTHER=1\r\n#TIDEWHARF_DOCKER_AGENT_TOKEN=commented\nTIDEWHARF_DOCKER_AGENT_TOKEN=%s\n  TIDEWHARF_DOCKER_AGENT_LISTEN=:1\n' \
  "$VALID_TOKEN" >"$ROTATE"
chmod 0644 "$ROTATE"
run_agent rotate-token --env-file "$ROTATE"
expect_eq "rotate-token status" "$STATUS" 0
expect_eq "rotate-token message" "$OUT" "Rotated token in $ROTATE. Restart tidewharf-docker-agent.service to activate it and update TideWharf's agent configuration."
expect_eq "rotate-token stderr" "$ERR" ""
expect_eq "rotate-token mode" "$(file_mode "$ROTATE")" 600
NEW_TOKEN="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$ROTATE")"
expect_match "new token" "$NEW_TOKEN" '[0-9a-f]{64}'
expect_eq "rotated file" "$(cat "$ROTATE")" $'# keep me\n\nOTHER=1\r\n#TIDEWHARF_DOCKER_AGENT_TOKEN=commented\n  TIDEWHARF_DOCKER_AGENT_LISTEN=:1\nTIDEWHARF_DOCKER_AGENT_TOKEN='"$NEW_TOKEN"
run_agent show-token --env-file "$ROTATE"
expect_eq "show-token after rotate-token" "$OUT/$STATUS" "$NEW_TOKEN/0"
run_agent rotate-token --env-file "$ROTATE"
SECOND="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$ROTATE")"
expect_match "second rotation" "$SECOND" '[0-9a-f]{64}'
if [[ "$SECOND" == "$NEW_TOKEN" ]]; then fail "second rotation kept the token"; else pass; fi

FRESH="$TMP/new/dir/agent.env"
run_agent rotate-token --env-file "$FRESH"
expect_eq "rotate-token on a missing file: status" "$STATUS" 0
expect_eq "rotate-token on a missing file: mode" "$(file_mode "$FRESH")" 600
expect_eq "rotate-token on a missing file: template" "$(head -n 3 "$FRESH")" "# TideWharf Docker Agent: edit the listen address and firewall as needed.
TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:9876
TIDEWHARF_DOCKER_AGENT_TLS=true"
expect_match "rotate-token on a missing file: token line" "$(sed -n 4p "$FRESH")" 'TIDEWHARF_DOCKER_AGENT_TOKEN=[0-9a-f]{64}'
expect_eq "rotate-token on a missing file: four lines" "$(wc -l <"$FRESH")" 4

ln -s "$ROTATE" "$TMP/link.env"
BEFORE="$(cat "$ROTATE")"
run_agent rotate-token --env-file "$TMP/link.env"
expect_eq "rotate-token on a symbolic link: status" "$STATUS" 1
expect_fatal "rotate-token on a symbolic link" "$ERR" "refusing non-regular environment file $TMP/link.env"
expect_eq "rotate-token on a symbolic link: target unchanged" "$(cat "$ROTATE")" "$BEFORE"
if [[ -L "$TMP/link.env" ]]; then pass; else fail "the link was replaced"; fi

# ---- listen addresses ----
# A port outside 0-65535 must not wrap onto another one: serve and provision-code refuse the
# same addresses with the same words. info reports the address as configured and succeeds; its
# provisioning code, which needs a port, is left out.
LISTEN_ARGS=(--env-file "$ENVF" --token "$VALID_TOKEN" --docker-socket "$ENVF" --tls=false)
while IFS='|' read -r listen why; do
  for cmd in serve "provision-code --static"; do
    run_agent $cmd "${LISTEN_ARGS[@]}" --listen "$listen"
    expect_eq "[$cmd --listen '$listen'] status" "$STATUS" 1
    expect_fatal "[$cmd --listen '$listen']" "$ERR" "invalid listen address: $why"
    expect_eq "[$cmd --listen '$listen'] stdout" "$OUT" ""
  done
  run_agent info "${LISTEN_ARGS[@]}" --listen "$listen"
  expect_eq "[info --listen '$listen'] status" "$STATUS" 0
  expect_contains "[info --listen '$listen']" "$OUT" $'\nListen: http://'"$listen"$'\n'
  run_agent info "${LISTEN_ARGS[@]}" --listen "$listen" --json
  expect_eq "[info --json --listen '$listen']" "$STATUS/$(jq -r .listen <<<"$OUT")" "0/$listen"
  run_agent info "${LISTEN_ARGS[@]}" --listen "$listen" --show-token
  expect_eq "[info --show-token --listen '$listen'] status" "$STATUS" 0
  expect_contains "[info --show-token --listen '$listen'] token" "$OUT" "value=$VALID_TOKEN"
  expect_not_contains "[info --show-token --listen '$listen'] no code" "$OUT" "TWAG1-"
done <<'EOF_CASES'
127.0.0.1:70000|address 70000: invalid port
:99999|address 99999: invalid port
127.0.0.1:65536|address 65536: invalid port
127.0.0.1:4294986174|address 4294986174: invalid port
127.0.0.1:+19878|address +19878: invalid port
127.0.0.1: 19879|address  19879: invalid port
127.0.0.1:-1|address -1: invalid port
127.0.0.1:https|address https: invalid port
127.0.0.1:|address 127.0.0.1:: missing port in address
[::1]:99999|address 99999: invalid port
[::1]:|address [::1]:: missing port in address
127.0.0.1|address 127.0.0.1: missing port in address
|address : missing port in address
EOF_CASES
# "--listen -json": the flag takes the next argument as its value.
run_agent info "${LISTEN_ARGS[@]}" --listen -json
expect_eq "[info --listen -json] status" "$STATUS" 0
expect_contains "[info --listen -json]" "$OUT" $'\nListen: http://-json\n'
for listen in 127.0.0.1:65535 "[::1]:9876" :1; do
  run_agent info "${LISTEN_ARGS[@]}" --listen "$listen"
  expect_contains "[info --listen $listen]" "$OUT" $'\nListen: http://'"$listen"$'\n'
  run_agent info "${LISTEN_ARGS[@]}" --listen "$listen" --show-token --endpoint-host 192.0.2.7
  expect_eq "[info --show-token --listen $listen] endpoint" "$(decode "$(tail -n 1 <<<"$OUT")" | jq -r .endpoint)" "http://192.0.2.7:${listen##*:}"
  run_agent provision-code --static "${LISTEN_ARGS[@]}" --listen "$listen" --endpoint-host 192.0.2.7
  expect_eq "[provision-code --listen $listen] endpoint" "$(decode "$OUT" | jq -r .endpoint)" "http://192.0.2.7:${listen##*:}"
done

finish
