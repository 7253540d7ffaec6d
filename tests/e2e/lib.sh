# Helpers for the end-to-end scripts. Source it, run checks, end with `finish`:
#
#   source "${E2E_LIB:-$(dirname "$0")/lib.sh}"
#   run_agent version
#   expect_eq "version status" "$STATUS" 0
#   finish
#
# AGENT is the binary under test; TMP is a private directory removed at exit.

if [[ -z "${AGENT:-}" || ! -x "${AGENT}" ]]; then
  echo "AGENT must name the built tidewharf-docker-agent binary (got '${AGENT:-}')" >&2
  exit 2
fi

# The build's target (target.env, written by CMake beside the agent): an agent built for another
# architecture runs here under TW_EMULATOR (qemu-user); for this machine's own it is empty.
TW_EMULATOR=""
if [[ -f "$(dirname "$AGENT")/target.env" ]]; then
  source "$(dirname "$AGENT")/target.env"
fi

E2E_PASSED=0
E2E_FAILED=0
E2E_CLEANUPS=()

TMP="$(mktemp -d "${TMPDIR:-/tmp}/tw-e2e-XXXXXX")" || exit 2

# on_exit CMD... : run a command when the script ends (last registered runs first).
on_exit() {
  E2E_CLEANUPS+=("$(printf '%q ' "$@")")
}

e2e_cleanup() {
  local i
  for ((i = ${#E2E_CLEANUPS[@]} - 1; i >= 0; i--)); do
    eval "${E2E_CLEANUPS[i]}" >/dev/null 2>&1 || true
  done
  rm -rf "$TMP"
}
trap e2e_cleanup EXIT

pass() {
  E2E_PASSED=$((E2E_PASSED + 1))
}

# fail MESSAGE: record a failed check and say why.
fail() {
  E2E_FAILED=$((E2E_FAILED + 1))
  echo "FAIL: $*" >&2
}

# expect_eq NAME GOT WANT
expect_eq() {
  if [[ "$2" == "$3" ]]; then
    pass
  else
    fail "$1: got [$2], want [$3]"
  fi
}

# expect_contains NAME TEXT NEEDLE
expect_contains() {
  if [[ "$2" == *"$3"* ]]; then
    pass
  else
    fail "$1: [$3] not found in [$2]"
  fi
}

# expect_not_contains NAME TEXT NEEDLE
expect_not_contains() {
  if [[ "$2" != *"$3"* ]]; then
    pass
  else
    fail "$1: [$3] unexpectedly found in [$2]"
  fi
}

# expect_match NAME TEXT EXTENDED-REGEX (whole text)
expect_match() {
  if [[ "$2" =~ ^$3$ ]]; then
    pass
  else
    fail "$1: [$2] does not match /$3/"
  fi
}

# run_agent ARGS... : runs the agent with stdin closed; sets OUT, ERR (texts without their
# final line feeds) and STATUS; the exact bytes stay in $TMP/.stdout and $TMP/.stderr.
# AGENT_ENV (an array of NAME=VALUE) and AGENT_AS (a user name) adjust the run.
run_agent() {
  local prefix=()
  if [[ -n "${AGENT_AS:-}" ]]; then
    prefix=(setpriv "--reuid=${AGENT_AS}" "--regid=$(id -g "${AGENT_AS}")" --clear-groups)
  fi
  env ${AGENT_ENV[@]+"${AGENT_ENV[@]}"} ${prefix[@]+"${prefix[@]}"} $TW_EMULATOR "$AGENT" "$@" \
    </dev/null >"$TMP/.stdout" 2>"$TMP/.stderr"
  STATUS=$?
  OUT="$(cat "$TMP/.stdout")"
  ERR="$(cat "$TMP/.stderr")"
}

# expect_fatal NAME STDERR MESSAGE: the last line of STDERR is the fatal log line
# "YYYY/MM/DD HH:MM:SS MESSAGE".
expect_fatal() {
  local last="${2##*$'\n'}"
  if [[ "${last:0:20}" =~ ^[0-9]{4}/[0-9]{2}/[0-9]{2}\ [0-9]{2}:[0-9]{2}:[0-9]{2}\ $ && "${last:20}" == "$3" ]]; then
    pass
  else
    fail "$1: last line [$last] is not the fatal line for [$3]"
  fi
}

# file_mode PATH: the permission bits in octal (600).
file_mode() {
  stat -c '%a' "$1"
}

# finish: the closing line; the status is non-zero when a check failed or none ran.
finish() {
  echo "$E2E_PASSED passed, $E2E_FAILED failed"
  if ((E2E_FAILED > 0 || E2E_PASSED == 0)); then
    exit 1
  fi
  exit 0
}

# skip REASON: ends the script as skipped (status 77, which ctest reports as "Skipped"); only for
# a facility the machine truly lacks, never for a missing package (scripts/install-deps).
skip() {
  echo "SKIP: $*" >&2
  exit 77
}

# free_port: a TCP port on 127.0.0.1 that nothing listens on now.
free_port() {
  local p low span
  # Below the kernel's ephemeral range: a port that a client connection of a test running
  # beside this one holds as its own refuses connections, yet cannot be bound.
  low=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  span=$((low > 21000 ? low - 20000 : 30000))
  for _ in $(seq 1 200); do
    p=$((20000 + RANDOM % span))
    if ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then
      echo "$p"
      return
    fi
  done
  return 1
}

# wait_listening PORT [SECONDS]: waits until something accepts connections on 127.0.0.1:PORT
# (15 s by default); the status is 1 when nothing did.
wait_listening() {
  local _
  for _ in $(seq 1 $((${2:-15} * 10))); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
      return 0
    fi
    sleep 0.1
  done
  return 1
}

# decode CODE: the JSON payload of a provisioning code.
decode() {
  local b="${1#TWAG1-}"
  b="${b//-/+}"
  b="${b//_//}"
  while (( ${#b} % 4 )); do b="$b="; done
  printf '%s' "$b" | base64 -d
}

# der_sha256 PEM: the SHA-256 of a certificate's DER bytes (its fingerprint).
der_sha256() {
  openssl x509 -in "$1" -outform DER | sha256sum | cut -d' ' -f1
}

# use_binfmt WHAT: the kernel hands TW_EMULATOR's architecture's executables to qemu-user,
# opened at registration (flag F) so that it need not exist where they run. Under the lock every
# test that registers it takes; what the machine had stays, what this mounts or registers goes
# again at the end. WHAT: what cannot run without it, for the skip message.
use_binfmt() {
  exec {binfmt_lock}>/run/lock/tidewharf-binfmt.lock
  flock "$binfmt_lock"
  BINFMT=/proc/sys/fs/binfmt_misc
  QEMU="$(basename "${TW_EMULATOR%% *}" -static)"
  if ! mountpoint -q "$BINFMT"; then
    mount -t binfmt_misc binfmt_misc "$BINFMT" 2>"$TMP/binfmt.err" ||
      skip "the kernel refuses binfmt_misc, so $1 cannot run: $(cat "$TMP/binfmt.err")"
    on_exit umount "$BINFMT"
  fi
  if [[ ! -e "$BINFMT/$QEMU" ]]; then
    cat "/usr/lib/binfmt.d/$QEMU.conf" >"$BINFMT/register" 2>"$TMP/binfmt.err" ||
      skip "the kernel refuses to register $QEMU with binfmt_misc: $(cat "$TMP/binfmt.err")"
    on_exit sh -c "echo -1 >$BINFMT/$QEMU"
  fi
  expect_eq "binfmt_misc: $QEMU enabled, interpreter opened at registration" \
    "$(sed -n '1p; s/^flags: .*F.*/F/p' "$BINFMT/$QEMU")" "$(printf 'enabled\nF')"
}

# expect_sigterm_exit PID LOG [LABEL]: SIGTERM ends serve with status 0, bounded only against a
# hang (a minute: under emulation the README's 5 seconds are not measured).
expect_sigterm_exit() {
  local pid=$1 log=$2 label=${3:+$3: }
  kill -TERM "$pid"
  for _ in $(seq 1 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$pid" 2>/dev/null; then
    fail "${label}serve still runs a minute after SIGTERM"
  else
    wait "$pid"
    expect_eq "${label}SIGTERM: exit status ($(tail -n 3 "$log"))" "$?" 0
  fi
}
