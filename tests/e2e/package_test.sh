#!/usr/bin/env bash
# The Debian package as an operator gets it: cpack from the build directory of $AGENT, unpacked
# into a throwaway root, maintainer scripts run against that root (DPKG_ROOT), never installed
# on this machine. Also checks the unit with systemd-analyze and prints its exposure score. For
# any target architecture: the agent of another runs under its emulator (TW_EMULATOR).
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

build_dir="$(dirname "$AGENT")"
if [[ ! -f "$build_dir/CPackConfig.cmake" ]]; then
  fail "no CPackConfig.cmake in $build_dir"
  finish
fi
for tool in cpack dpkg-deb systemd-analyze useradd; do
  command -v "$tool" >/dev/null || { fail "$tool is not installed (scripts/install-deps)"; finish; }
done

# --- build the package (staging under $TMP, nothing left in the build directory) ---
(cd "$build_dir" && cpack -G DEB -B "$TMP/pkg" --config CPackConfig.cmake) >"$TMP/cpack.log" 2>&1
expect_eq "cpack status" "$?" 0
deb="$(ls "$TMP"/pkg/*.deb 2>/dev/null | head -n 1)"
if [[ ! -f "$deb" ]]; then
  fail "no .deb produced: $(tail -n 20 "$TMP/cpack.log")"
  finish
fi
expect_eq "file name" "$(basename "$deb")" "tidewharf-docker-agent_0.38.7_$TW_DEB_ARCH.deb"

# --- control fields ---
expect_eq "Package" "$(dpkg-deb -f "$deb" Package)" tidewharf-docker-agent
expect_eq "Architecture" "$(dpkg-deb -f "$deb" Architecture)" "$TW_DEB_ARCH"
expect_eq "Version" "$(dpkg-deb -f "$deb" Version)" 0.38.7
expect_eq "Section" "$(dpkg-deb -f "$deb" Section)" admin
depends="$(dpkg-deb -f "$deb" Depends)"
for lib in libc6 libssl3 libnghttp2-14 adduser passwd; do
  expect_contains "Depends has $lib" "$depends" "$lib"
done
# Debian 13's libssl3t64 provides no libssl3 on 32-bit architectures: the alternative lets the
# same package install there (tests/e2e/time_abi_test.sh shows why that is sound).
expect_match "Depends takes libssl3 or libssl3t64" "$depends" '(.*, )?libssl3 \(>= 3\.0\.[0-9]+\) \| libssl3t64(, .*)?'
# The C++ runtime is linked in, and the agent has no use for curl in any form.
expect_not_contains "Depends has no curl package" "$depends" curl
expect_not_contains "Depends has no libstdc++" "$depends" libstdc++

# --- contents: paths, modes, owners ---
listing="$(dpkg-deb -c "$deb")"
expect_not_contains "every entry owned by root" "$(awk '{print $2}' <<<"$listing" | sort -u)" /[1-9]
root="$TMP/root"
dpkg-deb -x "$deb" "$root"
while read -r path mode; do
  if [[ -e "$root/$path" ]]; then
    expect_eq "mode of /$path" "$(file_mode "$root/$path")" "$mode"
  else
    fail "/$path is missing from the package"
  fi
done <<'LIST'
usr/bin/tidewharf-docker-agent 755
lib/systemd/system/tidewharf-docker-agent.service 644
usr/lib/systemd/user/tidewharf-docker-agent.service 644
usr/lib/sysusers.d/tidewharf-docker-agent.conf 644
usr/lib/tmpfiles.d/tidewharf-docker-agent.conf 644
usr/share/man/man8/tidewharf-docker-agent.8.gz 644
usr/share/doc/tidewharf-docker-agent/copyright 644
usr/share/doc/tidewharf-docker-agent/changelog.gz 644
usr/share/doc/tidewharf-docker-agent/examples/compose.yaml 644
usr/share/lintian/overrides/tidewharf-docker-agent 644
LIST
expect_eq "nothing under /etc or /var (secrets are made by init)" \
  "$(grep -cE ' \./(etc|var)/' <<<"$listing")" 0

bin="$root/usr/bin/tidewharf-docker-agent"
expect_eq "packaged binary runs" "$($TW_EMULATOR "$bin" version)" 0.38.7
expect_eq "packaged binary is the build's, for $TW_DEB_ARCH" "$(readelf -n "$bin" | grep 'Build ID')" \
  "$(readelf -n "$AGENT" | grep 'Build ID')"
expect_not_contains "packaged binary links no libcurl" "$(readelf -d "$bin" | grep NEEDED)" libcurl
expect_eq "packaged binary is stripped" "$(readelf -S "$bin" | grep -c '\.debug_info')" 0

man_text="$(zcat "$root/usr/share/man/man8/tidewharf-docker-agent.8.gz" | MANWIDTH=100 man -l - 2>"$TMP/man.err")"
expect_eq "man page renders without warnings" "$(cat "$TMP/man.err")" ""
for section in NAME SYNOPSIS COMMANDS OPTIONS ENVIRONMENT FILES "EXIT STATUS" EXAMPLES; do
  expect_contains "man section $section" "$man_text" "$section"
done
for word in provision-code rotate-token --env-file TIDEWHARF_DOCKER_AGENT_TOKEN /etc/tidewharf/docker-agent.env \
  "ROOTLESS PODMAN" /usr/lib/systemd/user/tidewharf-docker-agent.service; do
  expect_contains "man mentions $word" "$man_text" "$word"
done

# --- the unit ---
unit="$root/lib/systemd/system/tidewharf-docker-agent.service"
unit_text="$(cat "$unit")"
for line in "ExecStart=/usr/bin/tidewharf-docker-agent serve" \
  "EnvironmentFile=/etc/tidewharf/docker-agent.env" "User=tidewharf-docker-agent" \
  "Group=tidewharf-docker-agent" "SupplementaryGroups=docker" "Restart=always" "LimitCORE=0" \
  "StateDirectory=tidewharf-docker-agent" "ProtectSystem=strict" "NoNewPrivileges=yes" \
  "WantedBy=multi-user.target"; do
  expect_contains "unit line $line" $'\n'"$unit_text"$'\n' $'\n'"$line"$'\n'
done
# verify checks that ExecStart= is executable and that the Documentation= page exists: point it
# at the unpacked binary and manual pages (a copy of the unit, only ExecStart= changed).
mkdir -p "$TMP/verify"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$TMP/verify/tidewharf-docker-agent.service"
expect_eq "only ExecStart= adjusted" "$(diff "$unit" "$TMP/verify/tidewharf-docker-agent.service" | grep -c '^[<>]')" 2
MANPATH="$root/usr/share/man" systemd-analyze verify "$TMP/verify/tidewharf-docker-agent.service" \
  >"$TMP/verify.log" 2>&1
status=$?
expect_eq "systemd-analyze verify status" "$status" 0
expect_eq "systemd-analyze verify output" "$(cat "$TMP/verify.log")" ""
security="$(systemd-analyze security --offline=true "$unit" 2>&1)"
score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")"
echo "systemd-analyze security: exposure $score"
expect_match "exposure score found" "$score" '[0-9]+\.[0-9]'
expect_eq "exposure at most 2.0 (got $score)" "$(awk -v s="$score" 'BEGIN { print (s <= 2.0) ? "yes" : "no" }')" yes

# --- the user unit (rootless Podman): the user's own files, the sandbox a user manager allows ---
uunit="$root/usr/lib/systemd/user/tidewharf-docker-agent.service"
uunit_text="$(cat "$uunit")"
for line in "ExecStart=/usr/bin/tidewharf-docker-agent serve --env-file %E/tidewharf/docker-agent.env" \
  "Wants=podman.socket" "Restart=always" "LimitCORE=0" "PrivateUsers=yes" "ProtectSystem=strict" \
  "ProtectHome=read-only" "ReadWritePaths=-%h/.local/state/tidewharf-docker-agent" \
  "NoNewPrivileges=yes" "CapabilityBoundingSet=" "WantedBy=default.target"; do
  expect_contains "user unit line $line" $'\n'"$uunit_text"$'\n' $'\n'"$line"$'\n'
done
# A user manager has no account to switch to; the agent reads its own file itself.
for key in User= Group= SupplementaryGroups= EnvironmentFile=; do
  expect_eq "user unit has no $key line" "$(grep -c "^$key" "$uunit")" 0
done
# The user manager's verify needs a runtime directory of its own.
mkdir -p -m 0700 "$TMP/xdg" "$TMP/uverify"
sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$uunit" >"$TMP/uverify/tidewharf-docker-agent.service"
XDG_RUNTIME_DIR="$TMP/xdg" MANPATH="$root/usr/share/man" systemd-analyze --user verify \
  "$TMP/uverify/tidewharf-docker-agent.service" >"$TMP/uverify.log" 2>&1
status=$?
expect_eq "systemd-analyze --user verify status" "$status" 0
expect_eq "systemd-analyze --user verify output" "$(cat "$TMP/uverify.log")" ""
security="$(XDG_RUNTIME_DIR="$TMP/xdg" systemd-analyze --user security --offline=true "$uunit" 2>&1)"
score="$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$security")"
echo "systemd-analyze --user security: exposure $score"
expect_match "user unit exposure score found" "$score" '[0-9]+\.[0-9]'
expect_eq "user unit exposure at most 2.0 (got $score)" "$(awk -v s="$score" 'BEGIN { print (s <= 2.0) ? "yes" : "no" }')" yes

# --- sysusers.d and tmpfiles.d, applied by systemd's own tools to a scratch root ---
sroot="$TMP/sysroot"
mkdir -p "$sroot/etc"
systemd-sysusers --root="$sroot" "$root/usr/lib/sysusers.d/tidewharf-docker-agent.conf" >/dev/null 2>&1
expect_eq "systemd-sysusers status" "$?" 0
entry="$(grep '^tidewharf-docker-agent:' "$sroot/etc/passwd" 2>/dev/null)"
expect_match "sysusers account" "$entry" 'tidewharf-docker-agent:x:[0-9]+:[0-9]+:TideWharf Docker Agent:/var/lib/tidewharf-docker-agent:/usr/sbin/nologin'
systemd-tmpfiles --root="$sroot" --create "$root/usr/lib/tmpfiles.d/tidewharf-docker-agent.conf" >/dev/null 2>&1
expect_eq "systemd-tmpfiles status" "$?" 0
ids="$(cut -d: -f3,4 <<<"$entry")"
expect_eq "tmpfiles state dir" "$(stat -c '%a %u:%g' "$sroot/var/lib/tidewharf-docker-agent" 2>&1)" "750 $ids"
expect_eq "tmpfiles /etc/tidewharf" "$(stat -c '%a %u:%g' "$sroot/etc/tidewharf" 2>&1)" "750 0:0"

# --- maintainer scripts against the unpacked root ---
control="$TMP/control"
dpkg-deb -e "$deb" "$control"
for script in postinst prerm postrm; do
  expect_eq "$script mode" "$(file_mode "$control/$script" 2>&1)" 755
done
mkdir -p "$root/etc"
printf 'root:x:0:0:root:/root:/bin/bash\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
printf 'root:*:19000:0:99999:7:::\n' >"$root/etc/shadow"
printf 'root:*::\n' >"$root/etc/gshadow"
chmod 0640 "$root/etc/shadow" "$root/etc/gshadow"

maint() {  # script args...
  local script=$1
  shift
  DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=tidewharf-docker-agent sh -e "$control/$script" "$@" \
    >"$TMP/maint.log" 2>&1
}

maint postinst configure ""
status=$?
expect_eq "postinst configure status ($(cat "$TMP/maint.log"))" "$status" 0
entry="$(grep '^tidewharf-docker-agent:' "$root/etc/passwd")"
expect_match "postinst account" "$entry" 'tidewharf-docker-agent:x:[0-9]+:[0-9]+:TideWharf Docker Agent:/var/lib/tidewharf-docker-agent:/usr/sbin/nologin'
uid="$(cut -d: -f3 <<<"$entry")"
ids="$(cut -d: -f3,4 <<<"$entry")"
expect_eq "system uid" "$(((uid > 0 && uid < 1000)) && echo yes)" yes
expect_contains "own group" "$(cat "$root/etc/group")" "tidewharf-docker-agent:x:$(cut -d: -f4 <<<"$entry"):"
expect_eq "state dir" "$(stat -c '%a %u:%g' "$root/var/lib/tidewharf-docker-agent")" "750 $ids"
expect_eq "/etc/tidewharf" "$(stat -c '%a %u:%g' "$root/etc/tidewharf")" "750 0:0"

# Secrets as `init` leaves them; upgrade, removal and reinstall keep them.
printf 'TIDEWHARF_DOCKER_AGENT_TOKEN=%064d\n' 7 >"$root/etc/tidewharf/docker-agent.env"
chmod 0600 "$root/etc/tidewharf/docker-agent.env"
for f in agent.crt agent.key enrollment.json .enrollment.lock; do
  echo "$f" >"$root/var/lib/tidewharf-docker-agent/$f"
done
secrets() {
  (cd "$root" && sha256sum etc/tidewharf/docker-agent.env var/lib/tidewharf-docker-agent/* \
    var/lib/tidewharf-docker-agent/.enrollment.lock 2>&1)
}
before="$(secrets)"
maint postinst configure 0.38.6
expect_eq "postinst upgrade status" "$?" 0
expect_eq "one account after a second postinst" "$(grep -c '^tidewharf-docker-agent:' "$root/etc/passwd")" 1
expect_eq "same uid after a second postinst" "$(grep '^tidewharf-docker-agent:' "$root/etc/passwd")" "$entry"
maint prerm remove
expect_eq "prerm remove status" "$?" 0
maint postrm remove
expect_eq "postrm remove status" "$?" 0
expect_eq "remove keeps every secret" "$(secrets)" "$before"
maint postinst configure 0.38.7
expect_eq "reinstall status" "$?" 0
expect_eq "reinstall keeps every secret" "$(secrets)" "$before"
expect_eq "reinstall keeps the token file's mode" "$(stat -c '%a' "$root/etc/tidewharf/docker-agent.env")" 600

maint postrm purge
expect_eq "postrm purge status" "$?" 0
expect_eq "purge removes the environment file" "$(test -e "$root/etc/tidewharf/docker-agent.env" && echo kept || echo gone)" gone
expect_eq "purge removes /etc/tidewharf" "$(test -e "$root/etc/tidewharf" && echo kept || echo gone)" gone
expect_eq "purge removes the state directory" "$(test -e "$root/var/lib/tidewharf-docker-agent" && echo kept || echo gone)" gone
expect_eq "purge keeps the account" "$(grep '^tidewharf-docker-agent:' "$root/etc/passwd")" "$entry"
expect_eq "packaged files survive purge (dpkg removes them)" "$(test -x "$bin" && echo yes)" yes

# --- lintian, when installed ---
if command -v lintian >/dev/null; then
  # Overrides ship in the package; info tags are not failures.
  lintian --fail-on error,warning "$deb" >"$TMP/lintian.log" 2>&1
  status=$?
  expect_eq "lintian ($(tr '\n' ' ' <"$TMP/lintian.log"))" "$status" 0
fi

finish
