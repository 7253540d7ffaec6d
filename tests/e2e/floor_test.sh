#!/usr/bin/env bash
# The oldest systems the packages are for, RHEL 9 and its kin (glibc 2.34, OpenSSL 3.0, nghttp2
# 1.43, GCC 11's libgcc_s): every shared library the agent names is one they have, and every
# symbol version it needs of them is at or below theirs. Read from the binary's own tables, so
# the same for every target architecture.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

# Library -> the newest version it may need; empty for one without versioned symbols. The
# loader of each architecture is glibc's too.
declare -A floor=(
  [libc.so.6]=GLIBC_2.34 [libm.so.6]=GLIBC_2.34 [ld-linux-x86-64.so.2]=GLIBC_2.34
  [ld-linux-aarch64.so.1]=GLIBC_2.34 [ld-linux-armhf.so.3]=GLIBC_2.34 [libgcc_s.so.1]=GCC_7.0.0
  [libssl.so.3]=OPENSSL_3.0.0 [libcrypto.so.3]=OPENSSL_3.0.0 [libnghttp2.so.14]=
)

needed="$(readelf -d "$AGENT" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p')"
for lib in libc.so.6 libssl.so.3 libcrypto.so.3 libnghttp2.so.14; do
  expect_contains "needs $lib" $'\n'"$needed"$'\n' $'\n'"$lib"$'\n'
done
for lib in $needed; do
  if [[ -v "floor[$lib]" ]]; then pass; else fail "needs $lib, which the floor does not list"; fi
done

# readelf -V: a "File: LIB" line, then one "Name: VERSION" line per version needed of it.
versions="$(readelf -V --wide "$AGENT" | awk '/^Version needs section/ { on = 1; next }
  /^Version (symbols|definition) section/ { on = 0 }
  on && / File: / { file = $5 } on && / Name: / { print file, $3 }')"
expect_contains "reads the version needs" "$versions" "libc.so.6 GLIBC_"
while read -r lib version; do
  want="${floor[$lib]-}"
  prefix="${want%_*}_"
  if [[ -n "$want" && "$version" == "$prefix"* &&
    "$(printf '%s\n' "${version#"$prefix"}" "${want#"$prefix"}" | sort -V | tail -n 1)" == "${want#"$prefix"}" ]]; then
    pass
  else
    fail "$lib: needs $version, above the floor ${want:-(no versioned symbols)}"
  fi
done <<<"$versions"
# The newest of each, for the log.
sort -k1,1 -k2,2V <<<"$versions" | awk '{ newest[$1] = $2 } END { for (l in newest) print "newest needed: " l " " newest[l] }' | sort

finish
