#!/usr/bin/env bash
# The Debian package under a real systemd, driven as an operator drives it: Debian 12 and 13
# root file systems (scripts/test-roots) each booted with systemd as PID 1 in a privileged
# container of the host's Podman, side by side, with a network namespace of their own and the
# agent's port published on the host's loopback. In each: apt install of the .deb, init,
# systemctl enable --now, the inventory over HTTP/1.1 and HTTP/2 from the host pinned to the
# certificate, a provisioning code redeemed once, kill -HUP and systemd's restart, rotate-token
# and restart, systemd-analyze security of the running unit, the user unit under a lingering
# user's manager against that user's rootless Podman, and apt purge. The service reads the
# host's Docker engine through its socket, bind-mounted where the agent looks for it.
#   ROOTS="trixie-amd64" bash tests/e2e/systemd_test.sh   one root only
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ROOTS="${ROOTS:-bookworm-amd64 trixie-amd64}"
# systemd-analyze security of the running system unit, as measured on both roots.
MAX_EXPOSURE=1.3
# The same for the user unit under a user manager.
MAX_USER_EXPOSURE=1.9
BOOT_SECONDS=120
account=tidewharf-docker-agent
unit=tidewharf-docker-agent.service
# The user with the rootless Podman, inside each container.
ruser=twuser

[[ "$(id -u)" == 0 ]] || { fail "must run as root (privileged containers)"; finish; }
[[ "${TW_DEB_ARCH:-}" == amd64 ]] || skip "the roots are amd64 and the package is ${TW_DEB_ARCH:-unknown}"
for tool in podman cpack dpkg-deb curl jq openssl; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/install-deps)"; finish; }
done
docker_sock=/var/run/docker.sock
if ! curl -sf --max-time 5 --unix-socket "$docker_sock" http://d/_ping >/dev/null; then
  fail "Docker does not answer on $docker_sock (scripts/engines start)"
  finish
fi
docker_version="$(curl -sf --max-time 5 --unix-socket "$docker_sock" http://d/version | jq -r .Version)"

# --- what the containers get: the package and a busybox root for the user's Podman ---
build_dir="$(dirname "$AGENT")"
share="$TMP/share"
mkdir -p "$share"
(cd "$build_dir" && cpack -G DEB -B "$TMP/pkg" --config CPackConfig.cmake) >"$TMP/cpack.log" 2>&1
deb="$(ls "$TMP"/pkg/*.deb 2>/dev/null | head -n 1)"
if [[ ! -f "$deb" ]]; then
  fail "no .deb produced: $(tail -n 20 "$TMP/cpack.log")"
  finish
fi
cp "$deb" "$share/"
deb_name="$(basename "$deb")"
"$repo/scripts/engines" root "$TMP/image-root" && tar -C "$TMP/image-root" -cf "$share/busybox.tar" . ||
  { fail "could not write the busybox root"; finish; }
chmod -R a+rX "$share"

# Containers cannot raise limits above the host's hard ones (no CAP_SYS_RESOURCE here).
nofile="$(ulimit -Hn)"
[[ "$nofile" =~ ^[0-9]+$ ]] && ((nofile <= 65536)) || nofile=65536

pin_of() {  # PEM: the pin curl's --pinnedpubkey takes for the certificate's key
  echo "sha256//$(openssl x509 -in "$1" -pubkey -noout | openssl pkey -pubin -outform DER |
    openssl dgst -sha256 -binary | base64)"
}

# The functions below work on the root of the subshell that runs it: name, ct (the container),
# pin (the certificate curl pins).
ct_sh() { podman exec "$ct" sh -c "$1"; }

# get PORT TOKEN PROTO: GET the inventory from the host, pinned; prints "version status", the
# body in $TMP/$name.body.
get() {
  curl -sk --pinnedpubkey "$pin" "--http$3" --max-time 10 -o "$TMP/$name.body" \
    -w '%{http_version} %{http_code}' -H "Authorization: Bearer $2" "https://127.0.0.1:$1/v1/inventory?system=1"
}

# up PORT: waits (30 s at most) until an agent behind PORT answers over TLS.
up() {
  local _
  for _ in $(seq 1 60); do
    [[ "$(curl -sk --max-time 2 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$1/v1/inventory")" != 000 ]] && return 0
    sleep 0.5
  done
  return 1
}

# At the end of a root's run: its counts for the parent, and the units' journals when a check
# failed.
end_root() {
  if ((E2E_FAILED > 0)); then
    echo "--- journal of $unit ---"
    ct_sh "journalctl -u $unit --no-pager -n 80"
    # Everything the user's manager and services logged: its agent, Podman, the container.
    if ct_sh "id -u $ruser" >/dev/null 2>&1; then
      echo "--- journal of $ruser's services ---"
      ct_sh "journalctl _UID=\$(id -u $ruser) --no-pager -n 60"
    fi
  fi
  echo "$E2E_PASSED $E2E_FAILED" >"$TMP/$name.counts"
}

# run_root NAME CONTAINER: one root, start to end, in a subshell of its own.
run_root() {
  name=$1 ct=$2 pin=""
  local port uport
  local start=$SECONDS root
  E2E_PASSED=0 E2E_FAILED=0
  trap end_root EXIT

  root="$("$repo/scripts/test-roots" path "$name")" || { fail "no root $name"; return; }
  echo "root $name ready after $((SECONDS - start)) s"

  # Docker's and containerd's own units in the Debian 13 root stay down: the docker socket is
  # the host's, bind-mounted. In a container, systemd reads its "kernel command line" from its
  # own arguments.
  podman run -d --name "$ct" --privileged --systemd=always --hostname "tw-$name" \
    --ulimit "nofile=$nofile:$nofile" --ulimit nproc=4096:4096 \
    -p 127.0.0.1::9876 -p 127.0.0.1::9877 \
    -v "$docker_sock:/run/docker.sock" -v "$share:/mnt/tw:ro" \
    --rootfs "$root:O" /sbin/init \
    systemd.mask=docker.service systemd.mask=docker.socket systemd.mask=containerd.service \
    >"$TMP/$name.run" 2>&1 || { fail "podman run: $(cat "$TMP/$name.run")"; return; }
  # The host ports Podman picked for the system's and the user's agent.
  port="$(podman port "$ct" 9876/tcp | sed 's/.*://')"
  uport="$(podman port "$ct" 9877/tcp | sed 's/.*://')"
  [[ "$port $uport" =~ ^[0-9]+\ [0-9]+$ ]] || { fail "no published ports: [$(podman port "$ct")]"; return; }

  local state="" deadline=$((SECONDS + BOOT_SECONDS))
  while ((SECONDS < deadline)); do
    state="$(ct_sh 'systemctl is-system-running' 2>/dev/null)"
    [[ "$state" == running || "$state" == degraded ]] && break
    sleep 0.5
  done
  if [[ "$state" != running && "$state" != degraded ]]; then
    fail "systemd did not finish booting within $BOOT_SECONDS s (state [$state]): $(podman logs --tail 20 "$ct" 2>&1)"
    return
  fi
  echo "booted ($state) after $((SECONDS - start)) s; failed units: [$(ct_sh 'systemctl --failed --plain --no-legend' | awk '{print $1}' | tr '\n' ' ')]"
  local pretty
  pretty="$(ct_sh '. /etc/os-release && echo "$PRETTY_NAME"')"

  # The socket belongs to the host's docker group: as on a Docker host, the container's
  # docker group is that group.
  local gid
  gid="$(stat -c %g "$docker_sock")"
  ct_sh "if getent group docker >/dev/null; then groupmod -o -g $gid docker; else groupadd -o -g $gid docker; fi" \
    || fail "docker group with gid $gid"

  # --- install ---
  ct_sh "cd /mnt/tw && DEBIAN_FRONTEND=noninteractive apt-get install -y ./$deb_name" >"$TMP/$name.apt" 2>&1
  expect_eq "$name: apt install ($(tail -n 5 "$TMP/$name.apt"))" "$?" 0
  expect_eq "$name: package installed" "$(ct_sh "dpkg-query -W -f '\${Status}' $account")" "install ok installed"
  expect_eq "$name: installed, neither enabled nor started" \
    "$(ct_sh "systemctl is-enabled $unit; systemctl is-active $unit" | tr '\n' ' ')" "disabled inactive "
  expect_eq "$name: directories" \
    "$(ct_sh "stat -c '%n %a %U:%G' /etc/tidewharf /var/lib/$account" | tr '\n' ' ')" \
    "/etc/tidewharf 750 root:root /var/lib/$account 750 $account:$account "

  # --- init, enable --now ---
  local out fp
  out="$(ct_sh "$account init" 2>&1)"
  expect_eq "$name: init ($out)" "$?" 0
  fp="$(sed -n 's/^Certificate SHA-256: //p' <<<"$out")"
  expect_match "$name: init prints the fingerprint" "$fp" '[0-9a-f]{64}'
  expect_eq "$name: secrets' owners and modes" \
    "$(ct_sh "stat -c '%n %a %U' /etc/tidewharf/docker-agent.env /var/lib/$account/agent.key /var/lib/$account/agent.crt" | tr '\n' ' ')" \
    "/etc/tidewharf/docker-agent.env 600 root /var/lib/$account/agent.key 600 $account /var/lib/$account/agent.crt 644 $account "
  podman cp "$ct:/var/lib/$account/agent.crt" "$TMP/$name.crt"
  expect_eq "$name: fingerprint is the certificate's" "$(der_sha256 "$TMP/$name.crt")" "$fp"
  local token
  pin="$(pin_of "$TMP/$name.crt")"
  token="$(ct_sh "sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' /etc/tidewharf/docker-agent.env")"

  ct_sh "systemctl enable --now $unit" >"$TMP/$name.enable" 2>&1
  expect_eq "$name: systemctl enable --now ($(cat "$TMP/$name.enable"))" "$?" 0

  if ! up "$port"; then
    fail "$name: the service does not answer on 127.0.0.1:$port"
    return
  fi
  expect_eq "$name: enabled and active" "$(ct_sh "systemctl is-enabled $unit; systemctl is-active $unit" | tr '\n' ' ')" "enabled active "
  local pid
  pid="$(ct_sh "systemctl show -p MainPID --value $unit")"
  expect_eq "$name: the service's user and groups" \
    "$(ct_sh "ps -o user:40=,supgrp:40= -p $pid" | awk '{print $1, $2}')" "$account $account,docker"

  # --- the inventory from the host ---
  local proto
  for proto in 1.1 2; do
    expect_eq "$name: HTTP/$proto inventory" "$(get "$port" "$token" "$proto")" "$proto 200"
    expect_eq "$name: HTTP/$proto: certificate, host name, os, engine" \
      "$(jq -r '[.certificate_sha256, .hostname, .system.os, .system.runtime, .system.runtime_version] | join("|")' "$TMP/$name.body")" \
      "$fp|tw-$name|$pretty|docker|$docker_version"
  done
  expect_eq "$name: the served certificate is the pinned one" \
    "$(curl -sk --max-time 10 -o /dev/null -w '%{certs}' "https://127.0.0.1:$port/v1/inventory" |
      openssl x509 -outform DER 2>/dev/null | sha256sum | cut -d' ' -f1)" "$fp"
  curl -sk --pinnedpubkey "sha256//$(printf '%032d' 0 | base64)" --max-time 10 -o /dev/null \
    "https://127.0.0.1:$port/v1/inventory"
  expect_eq "$name: another key is refused by the pin (curl status)" "$?" 90
  expect_eq "$name: wrong token" "$(get "$port" "0$token" 1.1)" "1.1 401"

  # --- a one-time code, redeemed as the panel does ---
  local code payload secret
  code="$(ct_sh "$account provision-code" 2>/dev/null | grep '^TWAG1-')"
  payload="$(decode "$code")"
  expect_eq "$name: code's fingerprint and port" \
    "$(jq -r '[.fingerprint, (.endpoint | sub(".*:"; ""))] | join(" ")' <<<"$payload" 2>&1)" "$fp 9876"
  secret="$(jq -r .enroll <<<"$payload" 2>/dev/null)"
  enroll() {
    curl -sk --pinnedpubkey "$pin" --max-time 10 -X POST -o "$TMP/$name.enroll" -w '%{http_code}' \
      -H "Authorization: Bearer $secret" "https://127.0.0.1:$port/v1/enroll"
  }
  expect_eq "$name: redeem" "$(enroll)" 200
  expect_eq "$name: redeem body" "$(cat "$TMP/$name.enroll")" "{\"certificate_sha256\":\"$fp\",\"token\":\"$token\"}"
  expect_eq "$name: redeem again" "$(enroll)" 401

  # --- kill -HUP: the agent stops cleanly, systemd starts it again (RestartSec=5s) ---
  ct_sh "kill -HUP $pid"
  local now="" deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)); do
    now="$(ct_sh "for p in MainPID ActiveState NRestarts; do systemctl show -p \$p --value $unit; done" | tr '\n' ' ')"
    [[ "$now" =~ ^([0-9]+)\ active\ 1\ $ && "${BASH_REMATCH[1]}" != "$pid" && "${BASH_REMATCH[1]}" != 0 ]] && break
    sleep 0.5
  done
  expect_match "$name: restarted once after SIGHUP (MainPID ActiveState NRestarts: $now)" "$now" '[1-9][0-9]* active 1 '
  expect_contains "$name: SIGHUP ended the agent cleanly" "$(ct_sh "journalctl -u $unit -o cat --no-pager")" \
    "$unit: Deactivated successfully."
  expect_not_contains "$name: no failed exit" "$(ct_sh "journalctl -u $unit -o cat --no-pager")" "Main process exited"
  up "$port" || fail "$name: no answer after the restart"
  expect_eq "$name: inventory after the restart" "$(get "$port" "$token" 2)" "2 200"

  # --- rotate-token: the running agent keeps the old one until restarted ---
  local new
  out="$(ct_sh "$account rotate-token" 2>&1)"
  expect_eq "$name: rotate-token ($out)" "$?" 0
  new="$(ct_sh "sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' /etc/tidewharf/docker-agent.env")"
  expect_match "$name: a new token" "$new" '[0-9a-f]{64}'
  [[ "$new" != "$token" ]] || fail "$name: rotate-token kept the token"
  expect_eq "$name: old token before the restart" "$(get "$port" "$token" 1.1)" "1.1 200"
  ct_sh "systemctl restart $unit" || fail "$name: systemctl restart"
  up "$port" || fail "$name: no answer after systemctl restart"
  expect_eq "$name: old token after the restart" "$(get "$port" "$token" 1.1)" "1.1 401"
  expect_eq "$name: new token after the restart" "$(get "$port" "$new" 2)" "2 200"

  # --- the running unit's exposure ---
  local score
  score="$(ct_sh "systemd-analyze security $unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "$name: systemd-analyze security $unit: exposure $score"
  expect_eq "$name: exposure at most $MAX_EXPOSURE (got [$score])" \
    "$(awk -v s="$score" -v m="$MAX_EXPOSURE" 'BEGIN { print (s != "" && s <= m) ? "yes" : "no" }')" yes

  user_unit "$uport" "$pretty"

  # --- purge ---
  ct_sh "DEBIAN_FRONTEND=noninteractive apt-get purge -y $account" >"$TMP/$name.purge" 2>&1
  expect_eq "$name: apt purge ($(tail -n 5 "$TMP/$name.purge"))" "$?" 0
  expect_eq "$name: the unit is gone" "$(ct_sh "systemctl show -p LoadState --value $unit")" not-found
  expect_eq "$name: no process of the account" "$(ct_sh "pgrep -u $account")" ""
  expect_eq "$name: the port is closed" "$(curl -sk --max-time 5 -o /dev/null -w '%{http_code}' "https://127.0.0.1:$port/v1/inventory")" 000
  expect_eq "$name: purge left" \
    "$(ct_sh "for f in /etc/tidewharf /var/lib/$account /usr/bin/$account /lib/systemd/system/$unit /usr/lib/systemd/user/$unit /etc/systemd/system/multi-user.target.wants/$unit; do [ -e \$f ] || [ -L \$f ] && echo \$f; done")" ""
  expect_match "$name: the account stays" "$(ct_sh "getent passwd $account")" "$account:x:[0-9]+:.*"

  echo "$name: done in $((SECONDS - start)) s"
}

# user_unit PORT PRETTY-NAME: the README's rootless steps for a lingering user, its agent
# published on PORT.
user_unit() {
  local uport=$1 pretty=$2 user=$ruser
  local why=""
  if [[ "$(ct_sh 'cat /proc/sys/user/max_user_namespaces')" == 0 ]]; then
    why="the kernel offers no user namespaces"
  elif ! ct_sh '[ -c /dev/net/tun ]'; then
    why="no /dev/net/tun in the container, which the rootless network needs"
  fi
  if [[ -n "$why" ]]; then
    echo "SKIP: $name: user unit not run: $why"
    return
  fi
  # As udev leaves it on a Debian host, for slirp4netns and pasta (the container's own node).
  ct_sh 'chmod 0666 /dev/net/tun'
  ct_sh "useradd --create-home --shell /bin/sh $user && loginctl enable-linger $user" >"$TMP/$name.user" 2>&1 ||
    { fail "$name: user and linger: $(cat "$TMP/$name.user")"; return; }
  ct_sh "grep -q '^$user:' /etc/subuid || usermod --add-subuids 200000-265535 --add-subgids 200000-265535 $user"
  local uid _
  uid="$(ct_sh "id -u $user")"
  for _ in $(seq 1 60); do
    [[ "$(ct_sh "systemctl --user -M $user@ is-system-running" 2>/dev/null)" =~ ^(running|degraded)$ ]] && break
    sleep 0.5
  done
  expect_match "$name: the lingering user's manager runs" "$(ct_sh "systemctl is-active user@$uid.service")" active
  # as_user SCRIPT: run in the user's manager, as its services run.
  as_user() { podman exec "$ct" systemd-run --user -M "$user@" --wait --pipe --quiet sh -c "$1"; }

  # The container's root is an overlay already, which an overlay cannot stack on: vfs.
  as_user 'mkdir -p ~/.config/containers && printf "[storage]\ndriver = \"vfs\"\n" >~/.config/containers/storage.conf &&
    podman import -q -c "CMD [\"/bin/sh\"]" /mnt/tw/busybox.tar tw-busybox' >"$TMP/$name.uimport" 2>&1
  expect_eq "$name: image for the user ($(tail -n 5 "$TMP/$name.uimport"))" "$?" 0
  # A container of the user's own, as a service of its manager: on cgroup v1 its processes stay
  # in the cgroup of the unit that started them, which must therefore keep running.
  ct_sh "systemd-run --user -M $user@ --unit tw-web podman run --rm --name web -p 18080:8080 tw-busybox httpd -f -p 8080 -h /www" \
    >"$TMP/$name.uweb" 2>&1 || fail "$name: the container's unit: $(cat "$TMP/$name.uweb")"
  local running="" _
  for _ in $(seq 1 60); do
    running="$(as_user 'podman container inspect -f "{{.State.Running}}" web' 2>/dev/null)"
    [[ "$running" == true ]] && break
    sleep 0.5
  done
  expect_eq "$name: a rootless container publishing a port ($(ct_sh "journalctl --user-unit tw-web --no-pager -n 5"))" "$running" true

  as_user 'mkdir -p ~/.config/tidewharf && cat >~/.config/tidewharf/docker-agent.env <<END
TIDEWHARF_DOCKER_SOCKET=$XDG_RUNTIME_DIR/podman/podman.sock
TIDEWHARF_DOCKER_AGENT_LISTEN=0.0.0.0:9877
TIDEWHARF_DOCKER_AGENT_CERT_FILE=$HOME/.local/state/tidewharf-docker-agent/agent.crt
TIDEWHARF_DOCKER_AGENT_KEY_FILE=$HOME/.local/state/tidewharf-docker-agent/agent.key
END
tidewharf-docker-agent init --env-file ~/.config/tidewharf/docker-agent.env' >"$TMP/$name.uinit" 2>&1
  expect_eq "$name: init as the user ($(cat "$TMP/$name.uinit"))" "$?" 0
  local fp token
  fp="$(sed -n 's/^Certificate SHA-256: //p' "$TMP/$name.uinit")"
  token="$(ct_sh "sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' /home/$user/.config/tidewharf/docker-agent.env")"
  ct_sh "systemctl --user -M $user@ enable --now podman.socket $unit" >"$TMP/$name.uenable" 2>&1
  expect_eq "$name: systemctl --user enable --now ($(cat "$TMP/$name.uenable"))" "$?" 0
  if ! up "$uport"; then
    fail "$name: the user's service does not answer"
    return
  fi
  local pid
  pid="$(ct_sh "systemctl --user -M $user@ show -p MainPID --value $unit")"
  expect_eq "$name: the user's service runs as the user" \
    "$(ct_sh "ps -o user:40= -p $pid" | awk '{print $1}')" "$user"
  podman cp "$ct:/home/$user/.local/state/tidewharf-docker-agent/agent.crt" "$TMP/$name.ucrt"
  expect_eq "$name: user fingerprint is the certificate's" "$(der_sha256 "$TMP/$name.ucrt")" "$fp"
  pin="$(pin_of "$TMP/$name.ucrt")"
  expect_eq "$name: the user's inventory" "$(get "$uport" "$token" 2)" "2 200"
  expect_eq "$name: the user's engine and container" \
    "$(jq -r '[.certificate_sha256, .system.os, .system.runtime, (.services[] | select(.container_name == "web") | "\(.private_port)>\(.bindings[].public_port)")] | join("|")' "$TMP/$name.body")" \
    "$fp|$pretty|podman|8080>18080"
  local score
  score="$(as_user "systemd-analyze --user security $unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p')"
  echo "$name: systemd-analyze --user security $unit: exposure $score"
  expect_eq "$name: user unit exposure at most $MAX_USER_EXPOSURE (got [$score])" \
    "$(awk -v s="$score" -v m="$MAX_USER_EXPOSURE" 'BEGIN { print (s != "" && s <= m) ? "yes" : "no" }')" yes
}

# --- every root side by side ---
pids=()
for name in $ROOTS; do
  ct="tw-systemd-$name-$$"
  on_exit podman rm -f -t 0 "$ct"
  run_root "$name" "$ct" >"$TMP/$name.log" 2>&1 &
  pids+=($!)
done
wait "${pids[@]}"
for name in $ROOTS; do
  sed "s/^/[$name] /" "$TMP/$name.log"
  if [[ -f "$TMP/$name.counts" ]]; then
    read -r p f <"$TMP/$name.counts"
    E2E_PASSED=$((E2E_PASSED + p))
    E2E_FAILED=$((E2E_FAILED + f))
  else
    fail "$name: no result"
  fi
done
finish
