#!/usr/bin/env bash
# One armhf package for Debian 12 and Debian 13: Debian 13 rebuilt its 32-bit libraries with a
# 64-bit time_t (libssl3 became libssl3t64, another ABI), while the agent, built against Debian
# 12's, keeps 32 bits. That is sound only while the agent hands no time_t to a library: every
# function whose declaration in the library's headers takes or returns a time_t (a pointer to one,
# a struct timeval or timespec, or a type made of them) must be absent from the agent's dynamic
# imports. The list is read from the target's own headers; a small program that calls one of
# them shows that the check catches it. Run for every architecture: on a 64-bit one it holds all
# the same.
set -uo pipefail
source "${E2E_LIB:-$(dirname "$0")/lib.sh}"

if [[ -z "${TW_CXX:-}" ]] || ! command -v "$TW_CXX" >/dev/null; then
  fail "no compiler of the target (TW_CXX in target.env): [${TW_CXX:-}]"
  finish
fi

# The headers of each library the agent may link. glibc (libc, libm, the loader) exports both
# time_t ABIs itself, and libgcc_s has no function that deals in time: the binary binds to the
# forms it was built with. Any other library fails until its headers are listed here.
declare -A headers_of=(
  [libssl.so.3]=/usr/include/openssl [libcrypto.so.3]=/usr/include/openssl
  [libnghttp2.so.14]=/usr/include/nghttp2
)
glibc_own='^(libc\.so\.6|libm\.so\.6|ld-linux[-a-z0-9_]*\.so\.[0-9]+|libgcc_s\.so\.1)$'

# Reads the preprocessed headers (with line markers) on stdin, prints the function names.
read -r -d '' SCAN <<'PY'
import re, sys
# Only what the library's own headers declare (the line markers name the file), not the C library;
# the architecture's part of them is under /usr/include/TRIPLET/openssl.
dirs = ['/' + d.rstrip('/').rsplit('/', 1)[-1] + '/' for d in sys.argv[1:]]
keep, cur = [], ''
for line in sys.stdin:
    m = re.match(r'# \d+ "([^"]*)"', line)
    if m:
        cur = m.group(1)
    elif not line.startswith('#') and any(d in cur for d in dirs):
        keep.append(line)
text = ''.join(keep)

def drop(s, word):  # word(...) with nested parentheses, e.g. __attribute__((deprecated))
    out, i = [], 0
    while (j := s.find(word, i)) >= 0:
        out.append(s[i:j])
        depth, k = 0, s.find('(', j)
        while k < len(s):
            depth += {'(': 1, ')': -1}.get(s[k], 0)
            if depth == 0:
                break
            k += 1
        i = k + 1
    return ''.join(out) + s[i:]

for w in ('__attribute__', '__asm__', '__declspec'):
    text = drop(text, w)
stmts = [' '.join(s.split()) for s in re.split(r'[;{}]', text)]
words, names = {'time_t', '__time_t', 'timeval', 'timespec'}, set()
while True:
    pat = re.compile(r'\b(' + '|'.join(map(re.escape, sorted(words))) + r')\b')
    grew = False
    for s in filter(pat.search, stmts):
        if s.startswith('typedef'):
            m = re.search(r'\(\s*\*\s*(\w+)\s*\)', s) or re.search(r'(\w+)\s*(\[[^\]]*\])?$', s)
            if m and m.group(1) not in words:
                words.add(m.group(1))
                grew = True
        elif m := re.match(r'[\w\s*]*?\b(\w+)\s*\(', s):
            names.add(m.group(1))
    if not grew:
        break
print('\n'.join(sorted(names)))
PY

# time_functions DIR...: the names of the functions declared in DIR's headers whose type mentions
# time_t, struct timeval or timespec, directly or through a typedef (a callback type, say).
time_functions() {
  local hdrs=() bad dir _
  for dir in "$@"; do hdrs+=("$dir"/*.h); done
  # A header that refuses inclusion (#error: an obsolete one) is left out, and named.
  for _ in 1 2 3 4 5; do
    printf '#include "%s"\n' "${hdrs[@]}" >"$TMP/all.cpp"
    "$TW_CXX" -E "$TMP/all.cpp" >"$TMP/all.i" 2>"$TMP/cpp.err" && break
    bad="$(sed -n 's/^\(\/[^:]*\.h\):[0-9]*:[0-9]*: error: #error.*/\1/p' "$TMP/cpp.err" | sort -u)"
    if [[ -z "$bad" ]]; then
      echo "preprocessing the headers failed: $(head -n 5 "$TMP/cpp.err")" >&2
      return 1
    fi
    echo "left out, refuses inclusion: $bad" >&2
    mapfile -t hdrs < <(printf '%s\n' "${hdrs[@]}" | grep -vxF "$bad")
  done
  python3 -c "$SCAN" "$@" <"$TMP/all.i"
}

# imports BINARY: the names of the undefined dynamic symbols, without versions.
imports() {
  readelf --dyn-syms --wide "$1" | awk '$7 == "UND" && $8 != "" { sub(/@.*/, "", $8); print $8 }' | sort -u
}

# DTLS and datagram BIOs take a struct timeval through SSL_ctrl and BIO_ctrl, behind macros no
# declaration shows: the agent must use neither.
datagram_re='^(DTLS|DTLSv1|BIO_s_datagram|BIO_new_dgram)'

openssl_list="$(time_functions "${headers_of[libssl.so.3]}")"
expect_eq "the scan of OpenSSL's headers ran" "$?" 0
# Known to take a time_t in every OpenSSL 3: the scan must find them, or it reads nothing.
for f in ASN1_TIME_set ASN1_TIME_adj ASN1_TIME_cmp_time_t ASN1_UTCTIME_set ASN1_GENERALIZEDTIME_adj \
  X509_cmp_time X509_time_adj_ex X509_VERIFY_PARAM_set_time X509_STORE_CTX_set_time OPENSSL_gmtime; do
  expect_contains "the scan of OpenSSL's headers lists $f" $'\n'"$openssl_list"$'\n' $'\n'"$f"$'\n'
done
for f in ASN1_TIME_set_string_X509 ASN1_TIME_diff ASN1_TIME_to_tm X509_gmtime_adj; do
  expect_not_contains "the scan leaves out $f (no time_t in it)" $'\n'"$openssl_list"$'\n' $'\n'"$f"$'\n'
done
nghttp2_list="$(time_functions "${headers_of[libnghttp2.so.14]}")"
expect_eq "the scan of nghttp2's headers ran" "$?" 0
echo "time_t functions: $(wc -w <<<"$openssl_list") in OpenSSL's headers, $(wc -w <<<"$nghttp2_list") in nghttp2's"

# check BINARY: prints the time_t functions and the libraries without a known ABI that it needs.
check() {
  local lib syms
  for lib in $(readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'); do
    [[ -v "headers_of[$lib]" || "$lib" =~ $glibc_own ]] || echo "needs $lib, whose headers are not scanned"
  done
  syms="$(imports "$1")"
  comm -12 <(printf '%s\n' "$openssl_list" "$nghttp2_list" | sort -u) <(echo "$syms") | sed 's/^/imports /'
  grep -E "$datagram_re" <<<"$syms" | sed 's/^/imports (datagram) /'
}

# A program that compares a certificate date with a time_t, and links the C++ library
# dynamically (the agent links it in): the check names both.
printf '%s\n' '#include <openssl/x509.h>' \
  'int main() { time_t* t = new time_t(0); return X509_cmp_time(X509_get0_notAfter(nullptr), t); }' >"$TMP/calls.cpp"
if "$TW_CXX" -o "$TMP/calls" "$TMP/calls.cpp" -lcrypto 2>"$TMP/cc.err"; then
  expect_eq "a program calling X509_cmp_time is caught" "$(check "$TMP/calls")" \
    "$(printf '%s\n' "needs libstdc++.so.6, whose headers are not scanned" "imports X509_cmp_time")"
else
  fail "the fixture program did not build: $(cat "$TMP/cc.err")"
fi

expect_eq "the agent imports no function that passes a time_t" "$(check "$AGENT")" ""
expect_contains "the agent links OpenSSL (the scan applies)" "$(imports "$AGENT")" ASN1_TIME_diff

finish
