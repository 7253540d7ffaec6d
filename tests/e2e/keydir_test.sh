#!/usr/bin/env bash
# Root's commands against a key directory that belongs to the service account, which may put
# anything there: links swapped in while root writes, FIFOs and devices at every name, a lock
# held for ever, bytes of other files, a certificate full of terminal control sequences.
# The account is a throwaway one: root's commands run in a private mount namespace whose user
# database has it, so the host's user database is never touched.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

if [[ "$(id -u)" != 0 ]]; then
  fail "these checks need root (an account, mount namespaces)"
  finish
fi

ACCOUNT=tidewharf-docker-agent
AUID=""
for u in $(seq 64100 64199); do
  if ! getent passwd "$u" >/dev/null && ! getent group "$u" >/dev/null; then
    AUID=$u
    break
  fi
done
[[ -n "$AUID" ]] || { fail "no free uid"; finish; }
grep -v "^$ACCOUNT:" /etc/passwd >"$TMP/passwd"
echo "$ACCOUNT:x:$AUID:$AUID::/nonexistent:/usr/sbin/nologin" >>"$TMP/passwd"
chmod 711 "$TMP"
TOKEN=0123456789abcdef0123456789abcdef
COMMON=(--env-file "$TMP/none.env" --token "$TOKEN" --hostname agent-host --docker-socket /dev/null
  --endpoint-host 127.0.0.1)

# as_root ARGS...: the agent as root beside the throwaway account, bounded in time; sets OUT,
# ERR, STATUS (124 when it hung) and SECS.
as_root() {
  local start=$EPOCHREALTIME
  [[ -n "${KEYDIR_TRACE:-}" ]] && echo "$start as_root $1" >&2
  unshare -m --propagation private sh -c 'mount --bind "$1" /etc/passwd && shift && exec "$@"' sh \
    "$TMP/passwd" timeout 20 "$AGENT" "$@" </dev/null >"$TMP/.stdout" 2>"$TMP/.stderr"
  STATUS=$?
  SECS=$(awk -v a="$start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.2f", b - a }')
  OUT="$(cat "$TMP/.stdout")"
  ERR="$(cat "$TMP/.stderr")"
}

as_account() {
  setpriv --reuid="$AUID" --regid="$AUID" --clear-groups "$@"
}

owner() { stat -c %u "$1"; }

# keydir NAME: a fresh directory of the account's with a pair that root's cert-init made.
keydir() {
  local k="$TMP/$1"
  mkdir -p "$k"
  chown "$AUID:$AUID" "$k"
  chmod 750 "$k"
  as_root cert-init "${COMMON[@]}" --cert-file "$k/agent.crt" --key-file "$k/agent.key"
  expect_eq "$1: cert-init" "$STATUS" 0
  K=$k
}

# ---- the pair and the enrollment file are the account's before they take their names ----
keydir race
expect_eq "cert-init: key, certificate and directory are the account's" \
  "$(owner "$K/agent.key") $(owner "$K/agent.crt") $(owner "$K")" "$AUID $AUID $AUID"
expect_eq "cert-init: modes" "$(stat -c %a "$K/agent.key") $(stat -c %a "$K/agent.crt")" "600 644"

# The account swaps every file for a link to a root-owned file the moment it is renamed into
# place (told by inotify); root keeps writing. No owner change may reach the victim.
cat >"$TMP/racer.py" <<'EOF'
import ctypes, os, select, stat, struct, sys, time
d, victim, seconds, names = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
until = time.monotonic() + seconds
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(0)
IN_MOVED_TO, IN_CREATE = 0x80, 0x100
libc.inotify_add_watch(fd, d.encode(), IN_MOVED_TO | IN_CREATE)
swaps = 0
while time.monotonic() < until:
    if not select.select([fd], [], [], 0.1)[0]:
        continue
    data, i = os.read(fd, 65536), 0
    while i < len(data):
        _, _, _, n = struct.unpack_from("iIII", data, i)
        name = data[i + 16:i + 16 + n].rstrip(b"\0").decode()
        i += 16 + n
        if name not in names:
            continue
        p = os.path.join(d, name)
        try:
            if not stat.S_ISREG(os.lstat(p).st_mode):
                continue
            os.symlink(victim, p + ".swap")
            os.rename(p + ".swap", p)
            swaps += 1
        except OSError:
            pass
print(swaps)
EOF
printf '[]' >"$TMP/victim"
chmod 600 "$TMP/victim"
# race SECONDS COMMAND FILES...: root runs COMMAND (after removing FILES) for SECONDS while
# the racer swaps each new FILE; sets RUNS, WRITTEN and SWAPS.
race() {
  local seconds=$1 cmd=$2
  shift 2
  setpriv --reuid="$AUID" --regid="$AUID" --clear-groups \
    /usr/bin/python3 "$TMP/racer.py" "$K" "$TMP/victim" "$((seconds + 1))" "$@" >"$TMP/swaps" &
  local racer=$!
  on_exit kill "$racer"
  sleep 0.5
  RUNS=0
  WRITTEN=0
  local deadline=$((SECONDS + seconds)) f
  while ((SECONDS < deadline)); do
    RUNS=$((RUNS + 1))
    for f in "$@"; do rm -f "$K/$f"; done
    as_root "$cmd" "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
    [[ $STATUS == 0 ]] && WRITTEN=$((WRITTEN + 1))
  done
  wait "$racer"
  SWAPS=$(cat "$TMP/swaps")
  echo "link swap race, $cmd: $RUNS runs, $WRITTEN written, $SWAPS links swapped in"
  expect_eq "race, $cmd: the victim stays root's" "$(owner "$TMP/victim"):$(stat -c %g "$TMP/victim")" "0:0"
  expect_eq "race, $cmd: the victim's bytes stay" "$(cat "$TMP/victim")" "[]"
  expect_eq "race, $cmd: written at least 5 times" "$((WRITTEN >= 5))" 1
  expect_eq "race, $cmd: links were swapped in" "$((SWAPS >= 1))" 1
}
race 4 provision-code enrollment.json
race 4 cert-init agent.key agent.crt

# The enrollment file as a link is refused, never read through.
keydir link
ln -s "$TMP/victim" "$K/enrollment.json"
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_fatal "enrollment file as a link" "$ERR" "open $K/enrollment.json: symbolic link not followed"
rm -f "$K/enrollment.json" "$K/.enrollment.lock"
ln -s "$TMP/victim" "$K/.enrollment.lock"
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_fatal "lock file as a link" "$ERR" "refusing non-regular lock file $K/.enrollment.lock"
expect_eq "links: the victim stays root's" "$(owner "$TMP/victim")" 0

# ---- FIFOs and devices at every name: refused at once, never waited on ----
# fifo_case NAME FILE-IN-KEYDIR EXPECTED-FATAL ARGS...: the account puts a FIFO at the name.
fifo_case() {
  local name=$1 file=$2 want=$3
  shift 3
  keydir "fifo-$name-$1"
  rm -f "$K/$file"
  as_account mkfifo "$K/$file"
  as_root "$@" "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
  expect_eq "FIFO at $file, $1: status (124 is a hang)" "$STATUS" 1
  expect_fatal "FIFO at $file, $1" "$ERR" "${want//@K/$K}"
  expect_eq "FIFO at $file, $1: at once (${SECS}s)" "$(awk -v s="$SECS" 'BEGIN { print (s < 3) }')" 1
}
fifo_case cert agent.crt "open @K/agent.crt: not a regular file" print-fingerprint
fifo_case cert agent.crt "open @K/agent.crt: not a regular file" info
fifo_case cert agent.crt \
  "TLS certificate: open @K/agent.crt: not a regular file (run 'sudo tidewharf-docker-agent init')" provision-code
fifo_case cert agent.crt "load TLS certificate/key: open @K/agent.crt: not a regular file" cert-init
fifo_case key agent.key "load TLS certificate/key: open @K/agent.key: not a regular file" cert-init
fifo_case key agent.key "TLS certificate: load TLS certificate/key: open @K/agent.key: not a regular file" \
  serve --listen 127.0.0.1:1
fifo_case enrollment enrollment.json "open @K/enrollment.json: not a regular file" provision-code
fifo_case lock .enrollment.lock "refusing non-regular lock file @K/.enrollment.lock" provision-code

# The environment file: every command reads it, rotate-token rewrites it.
mkfifo "$TMP/env.fifo"
for cmd in rotate-token info; do
  as_root "$cmd" --env-file "$TMP/env.fifo"
  expect_eq "FIFO environment file, $cmd: status" "$STATUS" 1
  expect_fatal "FIFO environment file, $cmd" "$ERR" "refusing non-regular environment file $TMP/env.fifo"
done

# ---- the lock held for ever by the account ----
keydir held
as_account touch "$K/.enrollment.lock"
setpriv --reuid="$AUID" --regid="$AUID" --clear-groups /usr/bin/python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
time.sleep(60)' "$K/.enrollment.lock" &
HOLDER=$!
on_exit kill "$HOLDER"
for _ in $(seq 1 50); do
  flock -n "$K/.enrollment.lock" true 2>/dev/null || break
  sleep 0.1
done
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_fatal "lock held elsewhere" "$ERR" "lock $K/.enrollment.lock: timed out"
expect_eq "lock held elsewhere: gives up after a few seconds (${SECS}s)" \
  "$(awk -v s="$SECS" 'BEGIN { print (s >= 2.5 && s < 8) }')" 1
kill "$HOLDER" 2>/dev/null
wait "$HOLDER" 2>/dev/null
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_eq "lock released: provision-code works" "$STATUS" 0

# ---- errors name the file and the fault, never its bytes ----
keydir content
printf '[{"token_sha256":"x","expires":1.2345E3}]' | as_account tee "$K/enrollment.json" >/dev/null
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_fatal "undecodable enrollment file" "$ERR" "decode $K/enrollment.json: not a list of enrollments"
printf 'root-only secret\n' | as_account tee "$K/enrollment.json" >/dev/null
as_root provision-code "${COMMON[@]}" --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_fatal "not JSON at all" "$ERR" "decode $K/enrollment.json: not valid JSON"

# ---- info: a certificate written by the account cannot drive root's terminal ----
keydir evil
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -set_serial 0x1f2e -utf8 \
  -keyout "$TMP/evil.key" -out "$TMP/evil.crt" \
  -subj $'/O=Evil\x1b]0;pwned\x07/CN=host\x1b[2J\x7f\xc2\x9b' \
  -addext $'subjectAltName=DNS:a\x1b[31mb,DNS:ok.example' 2>/dev/null
install -o "$AUID" -g "$AUID" -m 644 "$TMP/evil.crt" "$K/agent.crt"
install -o "$AUID" -g "$AUID" -m 600 "$TMP/evil.key" "$K/agent.key"
utc() { date -u -d "$(openssl x509 -in "$TMP/evil.crt" -noout "$1" | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ; }
sha=$(openssl x509 -in "$TMP/evil.crt" -outform DER | sha256sum | cut -d' ' -f1)
as_root info --env-file "$TMP/none.env" --token "$TOKEN" --hostname agent-host --docker-socket /dev/null \
  --listen 127.0.0.1:9876 --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_eq "info: status" "$STATUS" 0
subject='CN=host\x1b[2J\x7f\u009b,O=Evil\x1b]0\;pwned\x07'
printf '%s\n' "TideWharf Docker Agent 0.38.7" "Listen: https://127.0.0.1:9876" "Hostname: agent-host" \
  "Docker socket: /dev/null" "Configuration: $TMP/none.env" "Bearer token: configured=true length=32" \
  "TLS certificate: present" "  Certificate: $K/agent.crt" \
  "  Private key: $K/agent.key (contents never displayed)" "  SHA-256: $sha" "  Subject: $subject" \
  "  Issuer: $subject" "  Serial: 1f2e" "  Valid from: $(utc -startdate)" "  Valid until: $(utc -enddate)" \
  "  Valid now: true" '  DNS SAN: a\x1b[31mb, ok.example' "  IP SAN: " "  Signature algorithm: ECDSA-SHA256" \
  "  Public key algorithm: ECDSA" \
  "Token redacted. Use 'sudo tidewharf-docker-agent info --show-token' or 'show-token' to reveal it." \
  >"$TMP/want.txt"
if cmp -s "$TMP/.stdout" "$TMP/want.txt"; then
  pass
else
  fail "info text report is not byte for byte as expected: $(diff <(cat -A "$TMP/want.txt") <(cat -A "$TMP/.stdout"))"
fi
expect_eq "info: no ESC, BEL, DEL or C1 byte in the text report" \
  "$(LC_ALL=C grep -c $'[\x01-\x09\x0b-\x1f\x7f]\\|\xc2[\x80-\x9f]' "$TMP/.stdout")" 0
as_root info --json --env-file "$TMP/none.env" --token "$TOKEN" --docker-socket /dev/null \
  --cert-file "$K/agent.crt" --key-file "$K/agent.key"
expect_contains "info --json keeps its JSON escapes" "$OUT" '"subject": "CN=host\u001b[2J'
expect_contains "info --json: DNS names" "$OUT" '"a\u001b[31mb",'

# ---- serve: nor can it write lines of its own into the service's log ----
port=$(free_port)
as_account "$AGENT" serve --env-file "$TMP/none.env" --token "$TOKEN" --docker-socket /dev/null \
  --listen "127.0.0.1:$port" --cert-file "$K/agent.crt" --key-file "$K/agent.key" \
  </dev/null >/dev/null 2>"$TMP/serve.log" &
serve_pid=$!
on_exit kill -9 "$serve_pid"
wait_listening "$port" || fail "serve with the account's certificate did not listen: $(cat "$TMP/serve.log")"
kill -TERM "$serve_pid"
wait "$serve_pid"
expect_contains "serve: the subject escaped in the start-up line" "$(cat "$TMP/serve.log")" \
  "TLS certificate: subject=$subject valid_until=$(utc -enddate) SHA-256=$sha"$'\n'
expect_eq "serve: no ESC, BEL, DEL or C1 byte in the log" \
  "$(LC_ALL=C grep -c $'[\x01-\x09\x0b-\x1f\x7f]\\|\xc2[\x80-\x9f]' "$TMP/serve.log")" 0

finish
