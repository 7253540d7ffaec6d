#!/usr/bin/env bash
# The .deb of another architecture as a machine of it installs and runs it: apt installs the
# package into a copy-on-write overlay of a Debian root of that architecture (scripts/test-roots:
# Debian 12 and 13 for armhf, Debian 13 for arm64), whose binaries run under qemu-user through
# binfmt_misc, so that Depends must resolve against that release's own libraries (libssl3t64 on
# Debian 13). Then init, and serve as the service account against the host's Docker socket,
# there; curl on this machine reads the inventory over HTTPS on loopback. Everything this test
# mounts is in a mount namespace of its own, gone when it ends.
set -uo pipefail
if [[ -z "${TW_FOREIGN_NS:-}" ]]; then
  TW_FOREIGN_NS=1 exec unshare --mount --propagation private bash "$0" "$@"
fi
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# The roots of each architecture, and the OpenSSL package each must install it with.
case "${TW_DEB_ARCH:-}" in
  armhf) ARCH=arm ROOTS=(bookworm-armhf trixie-armhf) ;;
  arm64) ARCH=arm64 ROOTS=(trixie-arm64) ;;
  *) fail "no Debian roots of [${TW_DEB_ARCH:-}] to install into (armhf or arm64)"; finish ;;
esac
declare -A SSL_PACKAGE=([bookworm]=libssl3 [trixie]=libssl3t64)
if ! docker info >/dev/null 2>&1; then
  fail "Docker does not answer (scripts/engines start)"
  finish
fi
SOCK=/var/run/docker.sock

# --- the package ---
build_dir="$(dirname "$AGENT")"
(cd "$build_dir" && cpack -G DEB -B "$TMP/pkg" --config CPackConfig.cmake) >"$TMP/cpack.log" 2>&1
DEB="$(ls "$TMP"/pkg/*.deb 2>/dev/null | head -n 1)"
if [[ ! -f "$DEB" ]]; then
  fail "no .deb produced: $(tail -n 20 "$TMP/cpack.log")"
  finish
fi
VERSION="$(dpkg-deb -f "$DEB" Version)"
echo "Depends: $(dpkg-deb -f "$DEB" Depends)"

# --- qemu-user through binfmt_misc, registered for this test's runs in the roots ---
# Before the roots, so that scripts/test-roots finds it in place (several of them at once would
# race to mount and register it) and leaves it there.
use_binfmt "$TW_DEB_ARCH binaries"

# --- the roots, built side by side when missing (several minutes each, then cached) ---
declare -A BASE
start=$SECONDS
for name in "${ROOTS[@]}"; do
  "$REPO/scripts/test-roots" path "$name" >"$TMP/$name.path" 2>"$TMP/$name.roots.log" &
done
wait
for name in "${ROOTS[@]}"; do
  BASE[$name]="$(cat "$TMP/$name.path")"
  if [[ ! -d "${BASE[$name]}" ]]; then
    fail "no root $name: $(tail -n 20 "$TMP/$name.roots.log")"
    finish
  fi
done
echo "roots ready in $((SECONDS - start)) s"

# A container that publishes a port, for the inventory to list.
ID="tw-foreign-$$-$RANDOM"
on_exit docker rm -f "$ID"
docker run -d --name "$ID" -p 80 tidewharf-test-busybox busybox httpd -f -p 80 -h /www >/dev/null
WEB_PORTS="$(docker port "$ID" 80/tcp | sed 's/.*://' | jq -s -c '[80] + . | unique')"

# in_root NAME ARGS...: a command in the root, as root.
in_root() {
  local r="$TMP/$1/root"
  shift
  chroot "$r" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 "$@"
}

install_and_serve() {  # name
  local name=$1 suite=${1%%-*} r="$TMP/$1/root" t0=$SECONDS
  mkdir -p "$TMP/$name"/{upper,work,root}
  if ! mount -t overlay overlay -o "lowerdir=${BASE[$name]},upperdir=$TMP/$name/upper,workdir=$TMP/$name/work" "$r"; then
    fail "$name: overlay mount"
    return
  fi
  # Undone before TMP is removed. No directory of this machine is bound in, only single
  # device nodes and the socket, so that not even a failed unmount lets that removal reach them.
  on_exit umount -R -l "$r"
  mount -t proc proc "$r/proc"
  mount -t sysfs -o ro sysfs "$r/sys"
  mount -t tmpfs -o mode=0755 tmpfs "$r/dev"
  local node
  for node in null zero full random urandom tty; do
    touch "$r/dev/$node"
    mount --bind "/dev/$node" "$r/dev/$node"
  done
  ln -s /proc/self/fd "$r/dev/fd"
  touch "$r/run/docker.sock"
  mount --bind "$SOCK" "$r/run/docker.sock"
  cp "$DEB" "$r/tmp/"

  # apt as an operator runs it: the dependencies come from what the root has installed.
  in_root "$name" DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "/tmp/$(basename "$DEB")" >"$TMP/$name.apt.log" 2>&1
  if [[ $? -ne 0 ]]; then
    fail "$name: apt install: $(tail -n 8 "$TMP/$name.apt.log")"
    return
  fi
  expect_eq "$name: package state" \
    "$(in_root "$name" dpkg-query -W -f '${Status} ${Version}' tidewharf-docker-agent 2>&1)" "install ok installed $VERSION"
  expect_eq "$name: OpenSSL from ${SSL_PACKAGE[$suite]}" \
    "$(in_root "$name" dpkg-query -W -f '${Status}' "${SSL_PACKAGE[$suite]}" 2>&1)" "install ok installed"
  expect_eq "$name: the packaged binary runs" "$(in_root "$name" tidewharf-docker-agent version 2>&1)" "$VERSION"
  local account uid gid
  account="$(grep '^tidewharf-docker-agent:' "$r/etc/passwd")"
  uid="$(cut -d: -f3 <<<"$account")" gid="$(cut -d: -f4 <<<"$account")"
  # Debian 12's adduser leaves the other GECOS fields empty, Debian 13's leaves them out.
  expect_match "$name: the service account" "$account" \
    'tidewharf-docker-agent:x:[0-9]+:[0-9]+:TideWharf Docker Agent(,,,)?:/var/lib/tidewharf-docker-agent:/usr/sbin/nologin'

  local out status fp token
  out="$(in_root "$name" tidewharf-docker-agent init 2>&1)"
  status=$?
  expect_eq "$name: init ($out)" "$status" 0
  local state="$r/var/lib/tidewharf-docker-agent"
  fp="$(der_sha256 "$state/agent.crt")"
  expect_contains "$name: init prints the certificate's fingerprint" "$out" "Certificate SHA-256: $fp"
  expect_eq "$name: the key is the service account's" "$(stat -c '%a %u:%g' "$state/agent.key" 2>&1)" "600 $uid:$gid"
  # The dates OpenSSL in the root wrote, read back by the agent there and by this machine's.
  local after
  after="$(date -u -d "$(openssl x509 -in "$state/agent.crt" -noout -enddate | cut -d= -f2)" +%Y-%m-%dT%H:%M:%SZ)"
  expect_eq "$name: info reads the certificate's end" \
    "$(in_root "$name" tidewharf-docker-agent info --json 2>/dev/null | jq -r '.certificate.not_after')" "$after"
  token="$(sed -n 's/^TIDEWHARF_DOCKER_AGENT_TOKEN=//p' "$r/etc/tidewharf/docker-agent.env")"
  expect_match "$name: token in the environment file" "$token" '[0-9a-f]{64}'

  # serve as the unit runs it: the service account with the socket's group, the environment
  # file's lines passed by the service manager (the file itself is root's).
  local port pid vars=()
  port="$(free_port)"
  mapfile -t vars < <(grep -E '^[A-Z_]+=' "$r/etc/tidewharf/docker-agent.env")
  timeout 300 chroot --userspec="$uid:$gid" --groups="$(stat -c %g "$SOCK")" "$r" /usr/bin/env -i \
    "${vars[@]}" TIDEWHARF_DOCKER_AGENT_LISTEN="127.0.0.1:$port" TIDEWHARF_DOCKER_PUBLIC_IP_URL= \
    /usr/bin/tidewharf-docker-agent serve </dev/null >"$TMP/$name.serve.log" 2>&1 &
  pid=$!
  on_exit kill -9 "$pid"
  if ! wait_listening "$port" 60; then
    fail "$name: serve did not listen: $(cat "$TMP/$name.serve.log")"
    return
  fi
  local got
  got="$(curl -sk -o "$TMP/$name.inv" -w '%{http_code}' --max-time 60 \
    -H "Authorization: Bearer $token" "https://127.0.0.1:$port/v1/inventory?system=1")"
  expect_eq "$name: inventory status" "$got" 200
  expect_eq "$name: arch, runtime, certificate" \
    "$(jq -r '[.system.arch, .system.runtime, .certificate_sha256] | join(" ")' "$TMP/$name.inv")" "$ARCH docker $fp"
  expect_eq "$name: the test container's published port" \
    "$(jq -c --arg n "$ID" '[.services[] | select(.container_name == $n) | .private_port, (.bindings[].public_port)] | unique' "$TMP/$name.inv")" \
    "$WEB_PORTS"
  expect_eq "$name: the served certificate is the one init made" \
    "$(openssl s_client -connect "127.0.0.1:$port" </dev/null 2>/dev/null | openssl x509 -outform DER | sha256sum | cut -d' ' -f1)" "$fp"

  expect_sigterm_exit "$pid" "$TMP/$name.serve.log" "$name"
  echo "$name: installed and served in $((SECONDS - t0)) s"
}

for name in "${ROOTS[@]}"; do
  install_and_serve "$name"
done

finish
