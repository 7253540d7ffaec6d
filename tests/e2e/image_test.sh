#!/usr/bin/env bash
# The container image, built once from the binary under test: what it holds, init and
# provision-code against fresh volumes, serve beside real Docker (socket, host network, host
# os-release) reporting the host and not its container, the stop on `docker stop`, the start-up
# refusal without a socket, and the same image under Podman. The image is the agent's target
# architecture's, in an OCI index of its own; another architecture's runs through binfmt_misc
# and qemu-user, registered for this test's duration.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
ID="tw-img-$$-$RANDOM"
IMAGE="tidewharf-docker-agent-e2e-$$-$RANDOM"
VERSION="$($TW_EMULATOR "$AGENT" version)"
TAG="$IMAGE:$VERSION-$TW_DEB_ARCH"
NATIVE=false
[[ "$TW_DEB_ARCH" == "$(dpkg --print-architecture)" ]] && NATIVE=true
PODMAN_RUN=(podman run --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=1024:1024)

if ! docker info >/dev/null 2>&1; then
  echo "Docker does not answer (scripts/engines start)" >&2
  exit 1
fi

# wait_health PORT: true once /healthz answers over HTTPS (at most 20 s).
wait_health() {
  for _ in $(seq 1 80); do
    curl -skf --max-time 1 "https://127.0.0.1:$1/healthz" >/dev/null 2>&1 && return 0
    sleep 0.25
  done
  return 1
}

# inventory PORT TOKEN: the extended inventory.
inventory() {
  curl -sk --max-time 15 -H "Authorization: Bearer $2" "https://127.0.0.1:$1/v1/inventory?system=1"
}

build_id() {
  readelf -n "$1" | sed -n 's/.*Build ID: //p'
}

# ---- the image ----

on_exit podman manifest rm "$IMAGE:$VERSION-index"
on_exit podman rmi -f "$TAG" "$IMAGE:$VERSION" "$IMAGE:latest"
on_exit docker rmi "$TAG" "$IMAGE:$VERSION" "$IMAGE:latest"
if ! IMAGE="$IMAGE" OUT="$TMP/image.oci.tar" "$REPO/scripts/build-image" "$AGENT" >"$TMP/build.out" 2>&1; then
  cat "$TMP/build.out" >&2
  fail "build-image failed"
  finish
fi
cat "$TMP/build.out"
# The plain tags only where the image is this machine's architecture's.
for t in "$VERSION-$TW_DEB_ARCH" "$VERSION" latest; do
  want=yes
  [[ "$t" == "$VERSION-$TW_DEB_ARCH" ]] || $NATIVE || want=no
  expect_eq "docker: tag $t" "$(docker image inspect "$IMAGE:$t" >/dev/null 2>&1 && echo yes || echo no)" "$want"
  expect_eq "podman: tag $t" "$(podman image exists "$IMAGE:$t" && echo yes || echo no)" "$want"
done
# The archive: an OCI layout whose one entry is the index, listing the image for the platform.
mkdir "$TMP/oci"
tar -C "$TMP/oci" -xf "$TMP/image.oci.tar"
blob() { cat "$TMP/oci/blobs/${1/://}"; }
INDEX="$(jq -r '.manifests[0].digest' "$TMP/oci/index.json")"
expect_eq "archive: one index, named by the version" \
  "$(jq -c '[.manifests[] | .mediaType, .annotations["org.opencontainers.image.ref.name"]]' "$TMP/oci/index.json")" \
  "[\"application/vnd.oci.image.index.v1+json\",\"$VERSION\"]"
expect_eq "archive: the index's platform" \
  "$(blob "$INDEX" | jq -r '.manifests[] | .platform | [.os, .architecture, .variant // empty] | join("/")')" "$TW_PLATFORM"
expect_eq "docker: the image's platform" \
  "$(docker image inspect --format '{{.Os}}/{{.Architecture}}{{with .Variant}}/{{.}}{{end}}' "$TAG")" "$TW_PLATFORM"
CONFIG="$(docker image inspect --format '{{json .Config}}' "$TAG")"
expect_eq "image config" "$(jq -c '[.User, .Entrypoint, .Cmd, (.ExposedPorts | keys), (.Volumes | keys | sort),
    .Labels["org.opencontainers.image.version"], (.Labels["org.opencontainers.image.source"] | length > 0)]' <<<"$CONFIG")" \
  '["10001:10001",["/usr/bin/tidewharf-docker-agent"],["serve"],["9876/tcp"],["/etc/tidewharf","/var/lib/tidewharf-docker-agent"],"'"$VERSION"'",true]'
expect_eq "one layer" "$(docker image inspect --format '{{len .RootFS.Layers}}' "$TAG")" 1

# The file list: the binary, exactly what the loader resolves for it, the CA bundle, the
# account files and the two state directories.
docker create --name "$ID-files" "$TAG" >/dev/null
docker export "$ID-files" >"$TMP/rootfs.tar"
docker rm "$ID-files" >/dev/null
mkdir "$TMP/rootfs"
tar -C "$TMP/rootfs" -xf "$TMP/rootfs.tar"
interp="$(readelf -l "$AGENT" | sed -n 's/.*Requesting program interpreter: \(.*\)\]$/\1/p')"
{
  $TW_EMULATOR "$interp" --list "$AGENT" | sed -n 's/.* => \(\/[^ ]*\) (.*/\1/p; s/^[[:space:]]*\(\/[^ ]*\) (.*/\1/p'
  printf '%s\n' /usr/bin/tidewharf-docker-agent /etc/ssl/certs/ca-certificates.crt /etc/passwd /etc/group /etc/nsswitch.conf
} | sort -u >"$TMP/want.files"
# Docker adds its own mount points (/etc/hosts, /etc/resolv.conf, /etc/hostname, /dev, /proc, /sys)
# to an exported container; they are empty and not part of the image.
(cd "$TMP/rootfs" && find . -type f -size +0 | sed 's/^\.//' | sort) >"$TMP/got.files"
expect_eq "image files" "$(diff "$TMP/want.files" "$TMP/got.files")" ""
expect_eq "the binary under test (stripped)" "$(build_id "$TMP/rootfs/usr/bin/tidewharf-docker-agent")" "$(build_id "$AGENT")"
expect_eq "no debugging information" "$(readelf -S "$TMP/rootfs/usr/bin/tidewharf-docker-agent" | grep -c '\.debug_')" 0
expect_eq "state directories: the account's, 0750" \
  "$(tar --numeric-owner -tvf "$TMP/rootfs.tar" | grep -E ' (\./)?(etc/tidewharf|var/lib/tidewharf-docker-agent)/?$' | awk '{print $1, $2}' | sort | uniq -c | awk '{print $1, $2, $3}')" \
  "2 drwxr-x--- 10001/10001"
expect_contains "account in /etc/passwd" "$(cat "$TMP/rootfs/etc/passwd")" \
  "tidewharf-docker-agent:x:10001:10001:"

# Size: within 1.5 times the binary and its libraries as they lie in the image.
content=0
while read -r f; do content=$((content + $(stat -c %s "$TMP/rootfs$f"))); done \
  < <(grep -vx -e /etc/ssl/certs/ca-certificates.crt -e /etc/passwd -e /etc/group -e /etc/nsswitch.conf "$TMP/want.files")
size="$(docker image inspect --format '{{.Size}}' "$TAG")"
echo "image $size bytes; binary + libraries $content bytes"
expect_eq "image size within 1.5 x binary + libraries" "$((size * 2 <= content * 3))" 1

# ---- another architecture's image: its binaries through qemu-user (binfmt_misc) ----

if ! $NATIVE; then
  use_binfmt "$TW_PLATFORM binaries in containers"
fi

# ---- init, provision-code and serve through packaging/compose.yaml ----

# The shipped file as an operator uses it; the overlay changes only the names and the listen
# address (loopback and a free port: on the host's network the agent listens on the host).
if ! command -v docker-compose >/dev/null; then
  fail "docker-compose is not installed (scripts/install-deps)"
  finish
fi
PORT="$(free_port)"

# A public-IP service on loopback whose self-signed certificate the container trusts only through
# a bundle mounted over the image's: the lookup's verification inside the image, without a network.
IP_PORT="$(free_port)"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$TMP/ip.key" -out "$TMP/ip.crt" >/dev/null 2>&1
mkdir "$TMP/www"
echo 203.0.113.77 >"$TMP/www/ip"
(cd "$TMP/www" && exec openssl s_server -quiet -WWW -accept "127.0.0.1:$IP_PORT" \
  -cert "$TMP/ip.crt" -key "$TMP/ip.key" >/dev/null 2>&1) &
IP_PID=$!
on_exit kill "$IP_PID"
chmod 0644 "$TMP/ip.crt"

cat >"$TMP/override.yaml" <<EOF
services:
  agent:
    image: $TAG
    container_name: $ID-serve
    restart: "no"
    environment:
      TIDEWHARF_DOCKER_AGENT_LISTEN: 127.0.0.1:$PORT
      TIDEWHARF_DOCKER_PUBLIC_IP_URL: https://127.0.0.1:$IP_PORT/ip
    volumes:
      - $TMP/ip.crt:/etc/ssl/certs/ca-certificates.crt:ro
volumes:
  etc:
    name: $ID-etc
  state:
    name: $ID-state
EOF
DOCKER_GID="$(stat -c %g /var/run/docker.sock)"
export DOCKER_GID
COMPOSE=(docker-compose -p "$ID" -f "$REPO/packaging/compose.yaml" -f "$TMP/override.yaml")
on_exit docker volume rm "$ID-etc" "$ID-state"
on_exit "${COMPOSE[@]}" down -v
ADMIN=("${COMPOSE[@]}" run --rm -T agent)

OUT="$("${ADMIN[@]}" init 2>/dev/null)"
expect_eq "init status" "$?" 0
STATE_DIR="$(docker volume inspect --format '{{.Mountpoint}}' "$ID-state")"
ETC_DIR="$(docker volume inspect --format '{{.Mountpoint}}' "$ID-etc")"
FPR="$(der_sha256 "$STATE_DIR/agent.crt")"
expect_contains "init prints the volume's certificate" "$OUT" "Certificate SHA-256: $FPR"
expect_eq "env file in the volume: the account's, 0600" "$(stat -c '%u:%g %a' "$ETC_DIR/docker-agent.env")" "10001:10001 600"
expect_eq "key in the volume: the account's, 0600" "$(stat -c '%u:%g %a' "$STATE_DIR/agent.key")" "10001:10001 600"
expect_contains "certificate names the host" "$(openssl x509 -in "$STATE_DIR/agent.crt" -noout -ext subjectAltName)" \
  "DNS:$(hostname)"
TOKEN="$("${ADMIN[@]}" show-token 2>/dev/null)"
expect_match "token through the image" "$TOKEN" "[0-9a-f]{64}"

CODE="$("${ADMIN[@]}" provision-code --endpoint-host 203.0.113.9 2>/dev/null)"
expect_eq "provision-code status" "$?" 0
expect_eq "code: endpoint and fingerprint" "$(decode "$CODE" | jq -r '.endpoint + " " + .fingerprint')" \
  "https://203.0.113.9:$PORT $FPR"
expect_eq "enrollment stored in the volume" "$(jq 'length' "$STATE_DIR/enrollment.json" 2>/dev/null || echo none)" 1

on_exit docker rm -f "$ID-web" "$ID-nosock"
docker run -d --name "$ID-web" -p 80 tidewharf-test-busybox busybox httpd -f -p 80 -h /www >/dev/null
# Docker may give the IPv4 and the IPv6 binding different host ports: every one is listed.
WEB_PORTS="$(docker port "$ID-web" 80/tcp | sed 's/.*://' | jq -s -c '[80] + . | unique')"
"${COMPOSE[@]}" up -d >/dev/null 2>&1
expect_eq "compose up status" "$?" 0
wait_health "$PORT"
expect_eq "serve answers on the host's loopback" "$?" 0

INV="$(inventory "$PORT" "$TOKEN")"
expect_eq "published port of the test container" \
  "$(jq -c --arg n "$ID-web" '[.services[] | select(.container_name == $n) | .private_port, (.bindings[].public_port)] | unique' <<<"$INV")" \
  "$WEB_PORTS"
BRIDGE="$(ip -4 -o addr show docker0 | awk '{print $4}' | cut -d/ -f1 | head -n1)"
expect_eq "docker0's address, as a bridge" \
  "$(jq -r --arg ip "$BRIDGE" '.addresses[] | select(.ip == $ip) | .interface + " " + .source' <<<"$INV")" "docker0 bridge"
# The addresses of the interface of the default route (others may come and go with other tests).
UPLINK="$(ip -o route show default | awk '{print $5; exit}')"
HOST_IPS="$(ip -o addr show dev "$UPLINK" scope global | awk '{print $4}' | cut -d/ -f1)"
for ip in $HOST_IPS; do
  expect_contains "host address $ip listed" "$(jq -r '.addresses[].ip' <<<"$INV")" "$ip"
done
expect_eq "public lookup verified with the bundle" \
  "$(jq -r '.addresses[] | select(.ip == "203.0.113.77") | .source' <<<"$INV")" "public_api"
PRETTY="$(. /etc/os-release && echo "$PRETTY_NAME")"
expect_eq "os, hostname, fingerprint, runtime" \
  "$(jq -r '[.system.os, .hostname, .certificate_sha256, .system.runtime] | join("|")' <<<"$INV")" \
  "$PRETTY|$(hostname)|$FPR|docker"
# statfs of the container's root, an overlay whose numbers are those of the engine's data directory.
ROOTDIR="$(docker info --format '{{.DockerRootDir}}')"
read -r blocks bsize < <(stat -f -c '%b %s' "$ROOTDIR")
expect_eq "disk: the engine's data directory's file system" "$(jq -r '.system.disk_total_bytes' <<<"$INV")" \
  "$((blocks * bsize))"

docker stop -t 10 "$ID-serve" >/dev/null
expect_eq "docker stop: exit 0 (SIGTERM, before the kill)" \
  "$(docker inspect --format '{{.State.ExitCode}} {{.State.OOMKilled}}' "$ID-serve")" "0 false"

# Without the socket: the start-up refusal, status 1, the message in the container's log.
docker run --name "$ID-nosock" --network host -v "$ID-etc:/etc/tidewharf" \
  -v "$ID-state:/var/lib/tidewharf-docker-agent" "$TAG" >/dev/null 2>&1
expect_eq "no socket: exit status" "$(docker inspect --format '{{.State.ExitCode}}' "$ID-nosock")" 1
expect_fatal "no socket: message in docker logs" "$(docker logs "$ID-nosock" 2>&1)" \
  "container socket unavailable (Docker or Podman): stat /var/run/docker.sock: no such file or directory"

# ---- the same image under Podman ----

if ! podman info >/dev/null 2>&1; then
  fail "Podman does not answer (scripts/engines start)"
  finish
fi
PIMAGE="localhost/$TAG"

# A Podman API service of this test's own, with the group access that podman.socket gives
# (SocketMode=0660, group root), mounted where socket detection looks.
mkdir "$TMP/podman"
setsid podman system service --time=0 "unix://$TMP/podman/podman.sock" >"$TMP/podman/log" 2>&1 </dev/null &
PODMAN_PID=$!
on_exit kill -TERM "$PODMAN_PID"
for _ in $(seq 1 60); do [ -S "$TMP/podman/podman.sock" ] && break; sleep 0.25; done
chmod 0660 "$TMP/podman/podman.sock"

on_exit podman volume rm -f "$ID-etc" "$ID-state"
on_exit podman rm -f -t 0 "$ID-pweb" "$ID-pserve"
PVOLS=(-v "$ID-etc:/etc/tidewharf" -v "$ID-state:/var/lib/tidewharf-docker-agent")
"${PODMAN_RUN[@]}" --rm --network host --uts host "${PVOLS[@]}" "$PIMAGE" init >/dev/null 2>&1
expect_eq "podman: init status" "$?" 0
PTOKEN="$("${PODMAN_RUN[@]}" --rm --network host --uts host "${PVOLS[@]}" "$PIMAGE" show-token 2>/dev/null)"
expect_match "podman: token" "$PTOKEN" "[0-9a-f]{64}"
"${PODMAN_RUN[@]}" -d --name "$ID-pweb" -p 80 localhost/tidewharf-test-busybox:latest busybox httpd -f -p 80 -h /www >/dev/null
PWEB_PORTS="$(podman port "$ID-pweb" 80/tcp | sed 's/.*://' | jq -s -c '[80] + . | unique')"
PPORT="$(free_port)"
"${PODMAN_RUN[@]}" -d --name "$ID-pserve" --network host --uts host --read-only --cap-drop ALL \
  --security-opt no-new-privileges --group-add "$(stat -c %g "$TMP/podman/podman.sock")" \
  -e "TIDEWHARF_DOCKER_AGENT_LISTEN=127.0.0.1:$PPORT" -v "$TMP/podman/podman.sock:/run/podman/podman.sock" \
  -v /etc/os-release:/etc/os-release:ro "${PVOLS[@]}" "$PIMAGE" >/dev/null
wait_health "$PPORT"
expect_eq "podman: serve answers" "$?" 0
PINV="$(inventory "$PPORT" "$PTOKEN")"
expect_eq "podman: the Podman container's published port" \
  "$(jq -c --arg n "$ID-pweb" '[.services[] | select(.container_name == $n) | .private_port, (.bindings[].public_port)] | unique' <<<"$PINV")" \
  "$PWEB_PORTS"
expect_eq "podman: runtime, os, hostname" "$(jq -r '[.system.runtime, .system.os, .hostname] | join("|")' <<<"$PINV")" \
  "podman|$PRETTY|$(hostname)"
podman stop -t 10 "$ID-pserve" >/dev/null
expect_eq "podman stop: exit 0" "$(podman inspect --format '{{.State.ExitCode}}' "$ID-pserve")" 0

finish
