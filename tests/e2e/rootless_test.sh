#!/usr/bin/env bash
# Rootless Podman as its users run it: a scratch user with subordinate ids, that user's own
# Podman API service on $XDG_RUNTIME_DIR/podman/podman.sock and a container publishing a
# port, then the agent started as that user the way the user unit starts it (its ExecStart=,
# Environment= and UMask= lines, specifiers expanded here: no systemd runs as PID 1). The
# inventory must list the service with its binding and Podman as the runtime, without
# container figures the engine cannot measure (cgroup v1); and the commands run by hand with
# the one --env-file argument must reach the files the service uses.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
unit="$repo/packaging/tidewharf-docker-agent.user.service"

[[ "$(id -u)" == 0 ]] || { fail "must run as root (it creates a user)"; finish; }
for tool in podman newuidmap slirp4netns runc useradd setpriv curl jq openssl; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/install-deps)"; finish; }
done
if [[ ! -e /proc/self/ns/user || "$(cat /proc/sys/user/max_user_namespaces)" == 0 ]]; then
  skip "the kernel offers no user namespaces (CONFIG_USER_NS, user.max_user_namespaces)"
fi
[[ -c /dev/net/tun ]] || skip "no /dev/net/tun: the kernel has no TUN driver, which slirp4netns needs"

# --- the user: subordinate ids, a runtime directory as logind would make it ---
# Both id files exist before useradd, which then allocates in them where login.defs says so.
for f in /etc/subuid /etc/subgid; do
  [[ -e "$f" ]] || { install -m 0644 /dev/null "$f" && on_exit rm -f "$f"; }
done
user="tw-rootless-$$"
useradd --create-home --shell /bin/sh --user-group "$user" >"$TMP/useradd.log" 2>&1 \
  || { fail "useradd: $(cat "$TMP/useradd.log")"; finish; }
home="$(getent passwd "$user" | cut -d: -f6)"
uid="$(id -u "$user")"
gid="$(id -g "$user")"
on_exit rm -rf "$home"
on_exit userdel --force --remove "$user"
# useradd allocates subordinate ids where login.defs asks for them; otherwise a free range
# above every range in use (userdel removes the entries either way).
if ! grep -q "^$user:" /etc/subuid || ! grep -q "^$user:" /etc/subgid; then
  first="$(cat /etc/subuid /etc/subgid 2>/dev/null | awk -F: 'BEGIN { e = 100000 } $2 + $3 > e { e = $2 + $3 } END { print e }')"
  usermod --add-subuids "$first-$((first + 65535))" --add-subgids "$first-$((first + 65535))" "$user" \
    || { fail "usermod could not add subordinate ids"; finish; }
fi

runtime="/run/user/$uid"
[[ -e "$runtime" ]] && { fail "$runtime exists already"; finish; }
if [[ ! -d /run/user ]]; then
  install -d -m 0755 /run/user
  on_exit rmdir /run/user
fi
install -d -m 0700 -o "$user" -g "$gid" "$runtime"
on_exit rm -rf "$runtime"

# as_user CMD...: CMD as the user in the environment its user manager gives its services.
# Where user_cgroup names a cgroup (v2, below), the command starts in it.
user_cgroup=""
as_user() {
  (cd "$home" && { [[ -z "$user_cgroup" ]] || echo "$BASHPID" >"$user_cgroup/cgroup.procs"; } &&
    setpriv --reuid="$uid" --regid="$gid" --init-groups \
    env -i HOME="$home" USER="$user" LOGNAME="$user" SHELL=/bin/sh \
    PATH=/usr/local/bin:/usr/bin:/bin XDG_RUNTIME_DIR="$runtime" "$@")
}

# slirp4netns opens /dev/net/tun as the user; where it is closed to others, open it for the
# test only.
tun_mode="$(file_mode /dev/net/tun)"
if ! as_user sh -c ': <>/dev/net/tun' 2>/dev/null; then
  on_exit chmod "$tun_mode" /dev/net/tun
  chmod 0666 /dev/net/tun
fi

# No systemd user session here: cgroups through the file system, events to a file; runc as on
# the rootful engines, and the vfs driver, which needs no overlay support from the kernel.
as_user sh -c 'mkdir -p ~/.config/containers &&
  printf "[engine]\ncgroup_manager = \"cgroupfs\"\nevents_logger = \"file\"\nruntime = \"runc\"\n" \
    >~/.config/containers/containers.conf &&
  printf "[storage]\ndriver = \"vfs\"\n" >~/.config/containers/storage.conf'

# On cgroup v2 a user session gets a delegated subtree from systemd; without one, delegate a
# cgroup here as systemd would, so that the engine can measure the container: the user's
# processes start in a leaf of it ("user"), the container gets a cgroup of its own beside that
# (a process may move only between cgroups below one whose cgroup.procs it may write). Cgroup v1
# gives the user nothing.
cgroup_fs="$(stat -fc %T /sys/fs/cgroup)"
cgroup_parent=()
if [[ "$cgroup_fs" == cgroup2fs ]]; then
  cg="/sys/fs/cgroup/$user"
  mkdir "$cg" "$cg/user" || { fail "cannot create $cg"; finish; }
  on_exit find "$cg" -depth -type d -exec rmdir {} ';'
  for c in memory cpu; do
    grep -qw "$c" /sys/fs/cgroup/cgroup.subtree_control || echo "+$c" >/sys/fs/cgroup/cgroup.subtree_control
  done
  echo "+memory +cpu" >"$cg/cgroup.subtree_control"
  chown -R "$uid:$gid" "$cg"
  user_cgroup="$cg/user"
  cgroup_parent=(--cgroup-parent "/$user")
fi

# Everything left running as the user (its API service, conmon, the container, Podman's
# pause process, the agent), by process id; before the cgroup, the runtime directory and the
# user go.
stop_user_processes() {
  local pids
  pids="$(ps -o pid= -u "$uid" | tr '\n' ' ')"
  [[ -n "${pids// /}" ]] && kill -KILL $pids
  wait
}
on_exit stop_user_processes

# --- the user's Podman: image, API service, a container publishing a port ---
image="tw-rootless-busybox"
"$repo/scripts/engines" root "$TMP/image-root"
tar -C "$TMP/image-root" -c . | as_user podman import -q -c 'CMD ["/bin/sh"]' -c 'ENV PATH=/bin' - "$image" \
  >"$TMP/import.log" 2>&1
status=$?
expect_eq "image imported for the user ($(tail -n 3 "$TMP/import.log"))" "$status" 0

sock="$runtime/podman/podman.sock"
as_user mkdir -p "$runtime/podman"
as_user setsid podman system service --time=0 "unix://$sock" </dev/null >"$TMP/podman.log" 2>&1 &
for _ in $(seq 1 150); do
  curl -sf --max-time 2 --unix-socket "$sock" http://d/_ping >/dev/null 2>&1 && break
  sleep 0.2
done
if ! curl -sf --max-time 2 --unix-socket "$sock" http://d/_ping >/dev/null 2>&1; then
  fail "the user's Podman API did not answer: $(tail -n 5 "$TMP/podman.log")"
  finish
fi

web_port="$(free_port)"
name="tw-rootless-web-$$"
# Rootless containers cannot have limits above the user's own hard limits.
nofile="$(ulimit -Hn)"
((nofile > 20000)) && nofile=20000
as_user podman run -d --name "$name" -p "$web_port:8080" ${cgroup_parent[@]+"${cgroup_parent[@]}"} \
  --ulimit "nofile=$nofile:$nofile" --ulimit nproc=1024:1024 \
  "$image" httpd -f -p 8080 -h /www >"$TMP/run.log" 2>&1
status=$?
expect_eq "rootless container started ($(tail -n 3 "$TMP/run.log"))" "$status" 0
wait_listening "$web_port"
expect_eq "published port answers" "$(curl -s --max-time 5 "http://127.0.0.1:$web_port/")" "tidewharf test page"

# --- the agent's files, as the README has the user write them, then init ---
config_home="$home/.config"
state="$home/.local/state/tidewharf-docker-agent"
envf="$config_home/tidewharf/docker-agent.env"
agent_port="$(free_port)"
as_user sh -c 'umask 077 && mkdir -p "$(dirname "$1")" && cat >"$1"' _ "$envf" <<EOF
TIDEWHARF_DOCKER_SOCKET=$sock
TIDEWHARF_DOCKER_AGENT_LISTEN=127.0.0.1:$agent_port
TIDEWHARF_DOCKER_AGENT_CERT_FILE=$state/agent.crt
TIDEWHARF_DOCKER_AGENT_KEY_FILE=$state/agent.key
TIDEWHARF_DOCKER_PUBLIC_IP_URL=https://127.0.0.1:1/
EOF

# The binary where the user can run it (it takes the place of ExecStart='s path below).
install -d -m 0711 "$TMP/usr/bin"
chmod 0711 "$TMP"
install -m 0755 "$AGENT" "$TMP/usr/bin/tidewharf-docker-agent"
bin="$TMP/usr/bin/tidewharf-docker-agent"

as_user "$bin" init --env-file "$envf" </dev/null >"$TMP/init.out" 2>&1
status=$?
expect_eq "init as the user ($(cat "$TMP/init.out"))" "$status" 0
expect_contains "init created the token" "$(cat "$TMP/init.out")" "Created a random Bearer token in $envf"
token="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$envf")"
expect_match "token in the user's environment file" "$token" "[0-9a-f]{64}"
for f in "$envf 600" "$state/agent.key 600" "$state/agent.crt 644"; do
  set -- $f
  expect_eq "owner and mode of $1" "$(stat -c '%U %a' "$1" 2>&1)" "$user $2"
done
expect_match "owner and mode of the state directory" "$(stat -c '%U %a' "$state" 2>&1)" "$user 7[50]0"
fp="$(sed -n 's/^Certificate SHA-256: //p' "$TMP/init.out")"
expect_eq "init fingerprint is the certificate's" "$fp" "$(der_sha256 "$state/agent.crt")"

# --- the agent, started from the user unit's own lines ---
# expand TEXT: the specifiers a user manager replaces in these lines; the status is 1 when one
# is left that this test does not know.
expand() {
  local s="${1//%%/$'\x01'}"
  s="${s//%E/$config_home}"
  s="${s//%t/$runtime}"
  s="${s//%h/$home}"
  s="${s//%u/$user}"
  s="${s//%U/$uid}"
  printf '%s' "${s//$'\x01'/%}"
  [[ "$s" != *%* ]]
}
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
expect_eq "one ExecStart= line" "$(wc -l <<<"$exec_start")" 1
start_line="$(expand "$exec_start")" || fail "unknown specifier in ExecStart=$exec_start"
read -r -a argv <<<"$start_line"
expect_eq "ExecStart= runs the packaged binary" "${argv[0]}" /usr/bin/tidewharf-docker-agent
argv[0]="$bin"
unit_env=()
while IFS= read -r line; do
  for word in $line; do
    value="$(expand "$word")" || fail "unknown specifier in Environment=$word"
    unit_env+=("$value")
  done
done < <(sed -n 's/^Environment=//p' "$unit")
umask_value="$(sed -n 's/^UMask=//p' "$unit")"

as_user ${unit_env[@]+"${unit_env[@]}"} sh -c 'umask "$0" && exec "$@"' "${umask_value:-0022}" "${argv[@]}" \
  </dev/null >"$TMP/serve.out" 2>"$TMP/serve.log" &
wait_listening "$agent_port" || { fail "the agent did not listen: $(cat "$TMP/serve.log")"; finish; }
url="https://127.0.0.1:$agent_port"
expect_eq "the agent runs as the user" "$(pgrep -u "$uid" -c -f "serve --env-file $envf")" 1

# inventory: GET /v1/inventory?system=1 into $TMP/inv; prints the last HTTP status. A loaded
# Podman can miss the 4 s limit for the container list (502), or the 3 s record limit for
# "/version" and "/info" (the system block then has no runtime): ask again then.
inventory() {
  local code
  for _ in $(seq 1 20); do
    code="$(curl -sk -o "$TMP/inv" -w '%{http_code}' -H "Authorization: Bearer $token" --max-time 30 \
      "$url/v1/inventory?system=1")"
    [[ "$code" == 200 ]] && jq -e '.system.runtime' "$TMP/inv" >/dev/null && break
    sleep 1
  done
  echo "$code"
}
code="$(inventory)"
expect_eq "inventory status ($(head -c 300 "$TMP/inv"))" "$code" 200
svc="$(jq -c --arg n "$name" '[.services[] | select(.container_name == $n)]' "$TMP/inv")"
expect_eq "one service for the container" "$(jq length <<<"$svc")" 1
expect_eq "its key" "$(jq -r '.[0].key' <<<"$svc")" "container:$name:8080/tcp"
expect_eq "its published port" "$(jq -c '[.[0].bindings[].public_port]' <<<"$svc")" "[$web_port]"
expect_eq "runtime" "$(jq -r .system.runtime "$TMP/inv")" podman
expect_eq "container state" "$(jq -r '.[0].container.state' <<<"$svc")" running
figures() {
  jq -r --arg n "$name" '.services[] | select(.container_name == $n) | .container
    | [has("memory_bytes"), has("memory_limit_bytes"), has("cpu_percent")] | map(tostring) | join(" ")' "$TMP/inv"
}
first_figures="$(figures)"

# --- by hand, with the one --env-file argument: the same files as the service ---
as_user "$bin" info --env-file "$envf" --json </dev/null >"$TMP/info.json" 2>"$TMP/info.err"
status=$?
expect_eq "info as the user ($(cat "$TMP/info.err"))" "$status" 0
expect_eq "info: socket" "$(jq -r .docker_socket "$TMP/info.json")" "$sock"
expect_eq "info: listen" "$(jq -r .listen "$TMP/info.json")" "127.0.0.1:$agent_port"
expect_eq "info: token" "$(jq -r .token_configured "$TMP/info.json")" true
expect_eq "info: certificate" "$(jq -r .certificate.path "$TMP/info.json")" "$state/agent.crt"
served_fp="$(openssl s_client -connect "127.0.0.1:$agent_port" </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1)"
expect_eq "info: the served certificate" "$(jq -r .certificate.sha256 "$TMP/info.json")" "$served_fp"

as_user "$bin" provision-code --env-file "$envf" --endpoint-host 127.0.0.1 </dev/null >"$TMP/code" 2>"$TMP/code.err"
status=$?
expect_eq "provision-code as the user ($(cat "$TMP/code.err"))" "$status" 0
payload="$(decode "$(cat "$TMP/code")")"
expect_eq "code endpoint" "$(jq -r .endpoint <<<"$payload")" "$url"
expect_eq "code fingerprint" "$(jq -r .fingerprint <<<"$payload")" "$served_fp"
expect_eq "enrollment file in the state directory" "$(stat -c '%U %a' "$state/enrollment.json" 2>&1)" "$user 600"
body="$(curl -sk -X POST -H "Authorization: Bearer $(jq -r .enroll <<<"$payload")" --max-time 10 "$url/v1/enroll")"
expect_eq "the service redeems the code made by hand" "$body" "{\"certificate_sha256\":\"$served_fp\",\"token\":\"$token\"}"

as_user "$bin" rotate-token --env-file "$envf" </dev/null >"$TMP/rotate.out" 2>&1
status=$?
expect_eq "rotate-token as the user ($(cat "$TMP/rotate.out"))" "$status" 0
rotated="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$envf")"
expect_match "a new token in the user's file" "$rotated" "[0-9a-f]{64}"
expect_not_contains "the token changed" "$rotated" "$token"
expect_eq "the rewritten file stays the user's" "$(stat -c '%U %a' "$envf")" "$user 600"

# --- container figures: absent where the engine cannot measure the container (cgroup v1),
# present where it can (v2). CPU needs a second sample, after the 15-second snapshot. ---
sleep 16
code="$(inventory)"
expect_eq "second inventory status ($(head -c 300 "$TMP/inv"))" "$code" 200
second_figures="$(figures)"
if [[ "$cgroup_fs" == cgroup2fs ]]; then
  # The limit of an unlimited container is the host's memory: not asserted either way.
  expect_eq "cgroup v2: memory measured (first)" "${first_figures%% *}" true
  expect_eq "cgroup v2: memory and CPU measured (second)" "${second_figures%% *} ${second_figures##* }" "true true"
else
  expect_eq "cgroup v1: no memory or CPU figures (first)" "$first_figures" "false false false"
  expect_eq "cgroup v1: no memory or CPU figures (second)" "$second_figures" "false false false"
fi

as_user podman rm -f -t 0 "$name" >/dev/null 2>&1
expect_eq "container removed" "$(as_user podman ps -aq --filter "name=$name" 2>&1)" ""

finish
