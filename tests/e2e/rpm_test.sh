#!/usr/bin/env bash
# The RPM as a Fedora or RHEL operator gets it: cpack from the build directory of $AGENT, its
# header, files, requirements and scriptlets read back with rpm; installed into a scratch root
# without scriptlets; then installed, upgraded and erased with its scriptlets in a copy-on-write
# copy of this machine (an overlay of / in a private mount namespace), so that the real
# systemd-sysusers, systemd-tmpfiles and useradd run and this machine stays as it was. Ends with
# rpmlint. Never installed on this machine. For any target architecture: rpm installs another's
# package with --ignorearch (its architecture is checked in the header), and the packaged agent
# runs under its emulator (TW_EMULATOR).
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

build_dir="$(dirname "$AGENT")"
if [[ ! -f "$build_dir/CPackConfig.cmake" ]]; then
  fail "no CPackConfig.cmake in $build_dir"
  finish
fi
for tool in cpack rpm rpmbuild rpmlint unshare systemd-sysusers systemd-tmpfiles useradd; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/install-deps)"; finish; }
done
src="$(cd "$(dirname "$0")/../.." && pwd)"
name=tidewharf-docker-agent
unit=$name.service

# --- build the package (staging under $TMP, nothing left in the build directory) ---
build_rpm() {  # OUTDIR [cpack args...]
  local out=$1
  shift
  (cd "$build_dir" && cpack -G RPM -B "$out" --config CPackConfig.cmake "$@") >"$out.log" 2>&1
}
build_rpm "$TMP/pkg"
expect_eq "cpack status" "$?" 0
arch="$TW_RPM_ARCH"
pkg="$TMP/pkg/$name-0.38.7-1.$arch.rpm"
if [[ ! -f "$pkg" ]]; then
  fail "no $(basename "$pkg") produced: $(ls "$TMP/pkg") $(tail -n 20 "$TMP/pkg.log")"
  finish
fi
echo "package: $(basename "$pkg"), $(stat -c %s "$pkg") bytes"

# --- header ---
q() {  # FORMAT: one header query of the package
  rpm -qp --qf "$1" "$pkg" 2>&1
}
expect_eq "name version release arch" "$(q '%{NAME} %{VERSION} %{RELEASE} %{ARCH}')" "$name 0.38.7 1 $arch"
expect_eq "licence" "$(q '%{LICENSE}')" Proprietary
expect_eq "group" "$(q '%{GROUP}')" Applications/System
expect_eq "summary" "$(q '%{SUMMARY}')" "Container inventory agent for the TideWharf panel"
expect_eq "no URL (the project has no public address)" "$(q '%{URL}')" "(none)"
expect_eq "packager" "$(q '%{PACKAGER}')" "TideWharf <support@tidewharf.invalid>"
expect_contains "description" "$(q '%{DESCRIPTION}')" "Reads the Docker Engine or Podman API"

# --- files: paths, modes, owners, doc and licence flags ---
# Build-id links (/usr/lib/.build-id) are rpmbuild's own, named by a hash: checked apart.
listing="$(rpm -qlpv "$pkg" 2>&1)"
files="$(awk '{ print $1, $3, $4, $9 }' <<<"$listing" | grep -v ' /usr/lib/\.build-id')"
# Only its own directories: /usr/lib/systemd, /usr/share/licenses and the like belong to the
# filesystem and systemd packages, and /lib is a link on Fedora and RHEL.
expect_eq "file list" "$files" "$(cat <<'LIST'
-rwxr-xr-x root root /usr/bin/tidewharf-docker-agent
-rw-r--r-- root root /usr/lib/systemd/system/tidewharf-docker-agent.service
-rw-r--r-- root root /usr/lib/systemd/user/tidewharf-docker-agent.service
-rw-r--r-- root root /usr/lib/sysusers.d/tidewharf-docker-agent.conf
-rw-r--r-- root root /usr/lib/tmpfiles.d/tidewharf-docker-agent.conf
drwxr-xr-x root root /usr/share/doc/tidewharf-docker-agent
-rw-r--r-- root root /usr/share/doc/tidewharf-docker-agent/README.md
-rw-r--r-- root root /usr/share/doc/tidewharf-docker-agent/changelog.gz
drwxr-xr-x root root /usr/share/doc/tidewharf-docker-agent/examples
-rw-r--r-- root root /usr/share/doc/tidewharf-docker-agent/examples/compose.yaml
drwxr-xr-x root root /usr/share/licenses/tidewharf-docker-agent
-rw-r--r-- root root /usr/share/licenses/tidewharf-docker-agent/copyright
-rw-r--r-- root root /usr/share/man/man8/tidewharf-docker-agent.8.gz
LIST
)"
flags="$(q '[%{FILEFLAGS:fflags} %{FILENAMES}\n]' | grep -E '^[dl] ')"
expect_eq "doc and licence flags" "$flags" "$(cat <<'LIST'
d /usr/share/doc/tidewharf-docker-agent/README.md
d /usr/share/doc/tidewharf-docker-agent/changelog.gz
d /usr/share/doc/tidewharf-docker-agent/examples/compose.yaml
l /usr/share/licenses/tidewharf-docker-agent/copyright
d /usr/share/man/man8/tidewharf-docker-agent.8.gz
LIST
)"
expect_eq "not relocatable" "$(q '%{PREFIXES}')" "(none)"

# --- requirements: found by rpm in the binary, and /bin/sh for the scriptlets ---
requires="$(rpm -qpR "$pkg" 2>&1)"
echo "requires: $(tr '\n' ' ' <<<"$requires")"
# A 64-bit library is required as "libx.so.1()(64bit)", a 32-bit one as plain "libx.so.1".
marker=""
readelf -h "$AGENT" | grep -q 'Class: *ELF64' && marker="()(64bit)"
# Every library the binary names (DT_NEEDED) is required by its soname, and nothing else is.
needed="$(readelf -d "$AGENT" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
expect_contains "binary needs libssl" "$needed" libssl.so.3
for lib in $needed; do
  expect_contains "requires $lib" $'\n'"$requires"$'\n' $'\n'"$lib$marker"$'\n'
done
while read -r req; do
  case "$req" in
    /bin/sh | rpmlib\(*\)* | rtld\(GNU_HASH\)) pass ;;
    *.so*)
      soname="${req%%(*}"
      if grep -qxF "$soname" <<<"$needed" || [[ "$soname" == ld-linux* ]]; then
        pass
      else
        fail "requirement $req: the binary does not need $soname"
      fi
      ;;
    *) fail "unexpected requirement [$req]" ;;
  esac
done <<<"$requires"
expect_not_contains "no C++ runtime (linked in)" "$requires" libstdc++
expect_eq "scriptlets need /bin/sh" "$(q '[%{REQUIRENAME} %{REQUIREFLAGS:deptype}\n]' | grep '^/bin/sh' | sort)" \
  "$(printf '/bin/sh post,interp\n/bin/sh postun,interp\n/bin/sh preun,interp')"

# --- scriptlets ---
scripts="$(rpm -qp --scripts "$pkg" 2>&1)"
for s in postinstall preuninstall postuninstall; do
  expect_contains "$s scriptlet" "$scripts" "$s scriptlet (using /bin/sh):"
done
for s in preinstall posttrans pretrans; do
  expect_not_contains "no $s scriptlet" "$scripts" "$s scriptlet"
done
for pair in POSTIN:post PREUN:preun POSTUN:postun; do
  # cpack puts an empty line first
  body="$(q "%{${pair%%:*}}" | sed '1{/^$/d}')"
  expect_eq "${pair#*:} is packaging/rpm/${pair#*:}" "$body" "$(cat "$src/packaging/rpm/${pair#*:}")"
  expect_eq "${pair#*:} parses with sh -n" "$(sh -n <<<"$body" 2>&1; echo $?)" 0
done

# --- install into a scratch root without scriptlets: the tree as rpm lays it ---
root="$TMP/root"
mkdir "$root"
rpm --root "$root" --initdb
# --nodeps: the scratch root has no glibc or OpenSSL packages to satisfy them.
rpm --root "$root" -i --nodeps --ignorearch --noscripts "$pkg" >"$TMP/rpm.log" 2>&1
status=$?
expect_eq "rpm -i status ($(tail -n 3 "$TMP/rpm.log"))" "$status" 0
expect_eq "installed" "$(rpm --root "$root" -q "$name" 2>&1)" "$name-0.38.7-1.$arch"
expect_eq "rpm -V finds every file as packaged" "$(rpm --root "$root" -V --nodeps "$name" 2>&1; echo "status $?")" "status 0"
dbtop="$(rpm --eval '%{_dbpath}' | cut -d/ -f2)"
expect_eq "only /usr besides the database" "$(ls -A "$root" | grep -vxF "$dbtop" | tr '\n' ' ')" "usr "
while read -r path mode from; do
  if [[ -e "$root/$path" ]]; then
    expect_eq "mode of /$path" "$(stat -c '%a %u:%g' "$root/$path")" "$mode 0:0"
    case "$path" in
      *.gz) expect_eq "/$path is $from" "$(zcat "$root/$path" | sha256sum)" "$(sha256sum <"$src/$from")" ;;
      *) [[ -z "$from" ]] || expect_eq "/$path is $from" "$(sha256sum <"$root/$path")" "$(sha256sum <"$src/$from")" ;;
    esac
  else
    fail "/$path is missing from the package"
  fi
done <<'LIST'
usr/bin/tidewharf-docker-agent 755
usr/lib/systemd/system/tidewharf-docker-agent.service 644 packaging/tidewharf-docker-agent.service
usr/lib/systemd/user/tidewharf-docker-agent.service 644 packaging/tidewharf-docker-agent.user.service
usr/lib/sysusers.d/tidewharf-docker-agent.conf 644 packaging/tidewharf-docker-agent.sysusers
usr/lib/tmpfiles.d/tidewharf-docker-agent.conf 644 packaging/tidewharf-docker-agent.tmpfiles
usr/share/man/man8/tidewharf-docker-agent.8.gz 644 packaging/tidewharf-docker-agent.8
usr/share/doc/tidewharf-docker-agent 755
usr/share/doc/tidewharf-docker-agent/README.md 644 README.md
usr/share/doc/tidewharf-docker-agent/changelog.gz 644 packaging/changelog
usr/share/doc/tidewharf-docker-agent/examples 755
usr/share/doc/tidewharf-docker-agent/examples/compose.yaml 644 packaging/compose.yaml
usr/share/licenses/tidewharf-docker-agent 755
usr/share/licenses/tidewharf-docker-agent/copyright 644 packaging/copyright
LIST
bin="$root/usr/bin/tidewharf-docker-agent"
expect_eq "packaged binary runs" "$($TW_EMULATOR "$bin" version)" 0.38.7
expect_eq "packaged binary is stripped" "$(readelf -S "$bin" | grep -c '\.debug_info')" 0
links="$(find "$root/usr/lib/.build-id" -type l 2>/dev/null)"
expect_eq "build-id link to the binary" "$(for l in $links; do readlink -f "$l"; done)" "$bin"
rpm --root "$root" -e --nodeps --noscripts "$name" >"$TMP/rpm.log" 2>&1
expect_eq "rpm -e status" "$?" 0
expect_eq "erase removes the package's files" "$(find "$root/usr" -type f -o -type l)" ""
expect_eq "erase removes its own directories" \
  "$(ls -d "$root"/usr/share/doc/$name "$root"/usr/share/licenses/$name 2>/dev/null)" ""
expect_eq "erase leaves directories it does not own" \
  "$(cd "$root" && ls -d usr/lib/systemd/system usr/lib/systemd/user usr/lib/sysusers.d usr/share/man/man8 2>&1 | tr '\n' ' ')" \
  "usr/lib/systemd/system usr/lib/systemd/user usr/lib/sysusers.d usr/share/man/man8 "

# --- scriptlets for real, in copies of this machine ---
# copy_run DIR CMD...: CMD in a private mount namespace where DIR/root is this machine's / with
# every write going to DIR/upper; /dev and /proc as they are, for the scriptlets in the chroot.
copy_run() {
  local dir=$1
  shift
  unshare --mount --propagation private bash -c '
    dir=$1
    shift
    mount -t overlay overlay -o "lowerdir=/,upperdir=$dir/upper,workdir=$dir/work" "$dir/root" &&
      mount --rbind /dev "$dir/root/dev" && mount -t proc proc "$dir/root/proc" && "$@"' \
    copy_run "$dir" "$@"
}
# new_copy DIR: a copy without the account, its directories or an RPM database, whatever this
# machine has.
new_copy() {
  mkdir -p "$1/upper" "$1/work" "$1/root"
  copy_run "$1" chroot "$1/root" sh -c "
    getent passwd $name >/dev/null && userdel $name
    getent group $name >/dev/null && groupdel $name
    rm -rf /etc/tidewharf /var/lib/$name /var/log/tw-systemctl.log \"\$(rpm --eval '%{_dbpath}')\"
    rpm --initdb"
}
# in_copy DIR CMD...: CMD inside the copy (chrooted).
in_copy() {
  local dir=$1
  shift
  copy_run "$dir" chroot "$dir/root" "$@"
}
rpm_in() {  # DIR ARGS...: rpm on the copy, as an operator runs it there; sets RPM_STATUS
  local dir=$1
  shift
  copy_run "$dir" rpm --root "$dir/root" "$@" >"$TMP/rpm.log" 2>&1
  RPM_STATUS=$?
}
account_line() {
  in_copy "$1" getent passwd "$name"
}
account_re="$name:x:[0-9]+:[0-9]+:TideWharf Docker Agent:/var/lib/$name:/usr/sbin/nologin"
dirs() {  # DIR: owner and mode of the two directories
  in_copy "$1" stat -c '%n %a %U:%G' /etc/tidewharf "/var/lib/$name" 2>&1 | tr '\n' ' '
}
expected_dirs="/etc/tidewharf 750 root:root /var/lib/$name 750 $name:$name "
secrets() {
  in_copy "$1" sh -c "cd / && stat -c '%n %a' etc/tidewharf/docker-agent.env && sha256sum \
    etc/tidewharf/docker-agent.env var/lib/$name/* var/lib/$name/.enrollment.lock" 2>&1
}

build_rpm "$TMP/pkg2" -D CPACK_RPM_PACKAGE_RELEASE=2
pkg2="$TMP/pkg2/$name-0.38.7-2.$arch.rpm"
expect_eq "second release built" "$(test -f "$pkg2" && echo yes)" yes

# With systemd: systemd-sysusers and systemd-tmpfiles as shipped; systemd itself cannot run
# here, so systemctl only records what it is asked and /run/systemd/system says it runs.
sd="$TMP/with-systemd"
new_copy "$sd"
in_copy "$sd" sh -c 'mkdir -p /run/systemd/system &&
  printf "#!/bin/sh\necho \"\$*\" >>/var/log/tw-systemctl.log\n" >/usr/bin/systemctl'
# A directory left with the wrong mode is mended.
in_copy "$sd" install -d -m 0755 /etc/tidewharf
expect_eq "no account before" "$(account_line "$sd")" ""
# expect_system_account DIR HOW: the install in DIR made the account, with a system uid and a
# group of its own, by HOW; sets entry to its passwd line.
expect_system_account() {
  entry="$(account_line "$1")"
  expect_match "account by $2" "$entry" "$account_re"
  local uid
  uid="$(cut -d: -f3 <<<"$entry")"
  expect_eq "system uid by $2 ($uid)" "$(((uid > 0 && uid < 1000)) && echo yes)" yes
  expect_match "own group by $2" "$(in_copy "$1" getent group "$name")" "$name:x:$(cut -d: -f4 <<<"$entry"):"
}
calls() {
  in_copy "$1" cat /var/log/tw-systemctl.log 2>/dev/null | tr '\n' ';'
}

rpm_in "$sd" -i --nodeps --ignorearch "$pkg"
expect_eq "install status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_system_account "$sd" systemd-sysusers
expect_eq "directories by systemd-tmpfiles" "$(dirs "$sd")" "$expected_dirs"
expect_eq "install: systemctl only reloads (not enabled)" "$(calls "$sd")" "daemon-reload;"

# Secrets as `init` leaves them; upgrade, erase and reinstall keep them.
in_copy "$sd" sh -c "printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%064d\n' 7 >/etc/tidewharf/docker-agent.env &&
  chmod 0600 /etc/tidewharf/docker-agent.env &&
  for f in agent.crt agent.key enrollment.json .enrollment.lock; do echo \$f >/var/lib/$name/\$f; done"
before="$(secrets "$sd")"
expect_contains "secrets in place" "$before" "etc/tidewharf/docker-agent.env 600"

rpm_in "$sd" -U --nodeps --ignorearch "$pkg2"
expect_eq "upgrade status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_eq "upgraded" "$(in_copy "$sd" rpm -q "$name")" "$name-0.38.7-2.$arch"
expect_eq "upgrade: reload, then the old package's postun restarts a running agent" "$(calls "$sd")" \
  "daemon-reload;daemon-reload;daemon-reload;try-restart $unit;"
expect_eq "same account after the upgrade" "$(account_line "$sd")" "$entry"
expect_eq "upgrade keeps every secret" "$(secrets "$sd")" "$before"

in_copy "$sd" sh -c ': >/var/log/tw-systemctl.log'
rpm_in "$sd" -e --nodeps "$name"
expect_eq "erase status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_eq "erase: stopped and disabled, for every user too, then reload" "$(calls "$sd")" \
  "--no-reload disable --now $unit;--no-reload --global disable $unit;daemon-reload;"
expect_eq "erase removes the binary" "$(in_copy "$sd" sh -c "test -e /usr/bin/$name && echo kept || echo gone")" gone
expect_eq "erase keeps every secret" "$(secrets "$sd")" "$before"
expect_eq "erase keeps the account" "$(account_line "$sd")" "$entry"

rpm_in "$sd" -i --nodeps --ignorearch "$pkg"
expect_eq "reinstall status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_eq "reinstall keeps every secret" "$(secrets "$sd")" "$before"
expect_eq "reinstall keeps the account" "$(account_line "$sd")" "$entry"
expect_eq "reinstall keeps the directories" "$(dirs "$sd")" "$expected_dirs"

# Without systemd (a container image): useradd and install -d instead, no systemctl at all.
bare="$TMP/without-systemd"
new_copy "$bare"
in_copy "$bare" sh -c 'for d in /usr/sbin /usr/bin /sbin /bin; do
  rm -f $d/systemd-sysusers $d/systemd-tmpfiles $d/systemctl; done'
expect_eq "no systemd tools in the bare copy" \
  "$(in_copy "$bare" sh -c 'for t in systemd-sysusers systemd-tmpfiles systemctl; do command -v $t; done')" ""
in_copy "$bare" install -d -m 0777 "/var/lib/$name"
rpm_in "$bare" -i --nodeps --ignorearch "$pkg"
expect_eq "install without systemd status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_system_account "$bare" useradd
expect_eq "directories by install -d" "$(dirs "$bare")" "$expected_dirs"
rpm_in "$bare" -U --nodeps --ignorearch "$pkg2"
expect_eq "upgrade without systemd status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0
expect_eq "one account after the upgrade" "$(in_copy "$bare" grep -c "^$name:" /etc/passwd)" 1
rpm_in "$bare" -e --nodeps "$name"
expect_eq "erase without systemd status ($(tail -n 3 "$TMP/rpm.log"))" "$RPM_STATUS" 0

# --- rpmlint, with the project's settings (each filter says why) ---
rpmlint -c "$src/packaging/rpmlint.toml" "$pkg" >"$TMP/rpmlint.log" 2>&1
status=$?
grep -E ': [EW]: |packages and' "$TMP/rpmlint.log"
expect_eq "rpmlint status" "$status" 0
expect_contains "rpmlint: no errors or warnings ($(grep ': [EW]: ' "$TMP/rpmlint.log" | tr '\n' ' '))" \
  "$(cat "$TMP/rpmlint.log")" "0 errors, 0 warnings"

finish
