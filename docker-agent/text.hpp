#pragma once
// Small text helpers every area uses: white space, ASCII case, hex and percent encoding, UTF-8.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tidewharf {

// s without surrounding white space: ASCII white space and the Unicode spaces (U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), as Go's TrimSpace.
std::string_view trimSpace(std::string_view s);

// Pieces of text separated by runs of ASCII white space.
std::vector<std::string_view> splitFields(std::string_view text);

// ASCII letters lowered, every other byte kept.
std::string asciiLower(std::string_view s);

// Whether a and b are equal when ASCII letters are compared without case.
bool equalFold(std::string_view a, std::string_view b);

// The bytes as lower-case hexadecimal, two digits each.
std::string hexEncode(std::span<const unsigned char> bytes);

// s with every byte for which keep(byte) is false written as "%XX" (upper-case digits).
template <class Keep>
std::string percentEscape(std::string_view s, Keep keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (keep(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One UTF-8 sequence at the front of s: the code point and its length, or length 0 for an
// invalid first byte (bad lead, truncation, overlong form, surrogate, above U+10FFFF).
// Inline: the JSON writer calls it for every non-ASCII character.
inline std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  if (s.empty()) return {0, 0};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  std::size_t n;
  char32_t r, min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {0, 0};
  }
  if (s.size() < n) return {0, 0};
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return {0, 0};
    r = (r << 6) | (b(i) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
  return {r, n};
}

// Appends r (a valid code point) as UTF-8.
void appendRune(std::string& out, char32_t r);

// Whether s is entirely valid UTF-8.
bool validUtf8(std::string_view s);

// s with every byte that begins no valid UTF-8 sequence replaced by U+FFFD, as Go reads text.
std::string replaceInvalidUtf8(std::string_view s);

// Text for a terminal or a log line: C0 controls and DEL as \x1b, C1 controls as \u009b,
// bytes that are not UTF-8 as \xff; everything else unchanged.
std::string terminalText(std::string_view text);

// Nanoseconds since 1970 of an RFC 3339 time ("2026-12-15T23:19:14.499181376Z", an offset
// instead of Z); nullopt when malformed, before 1970 (engines write year 1 for "never") or past
// what 64 bits of nanoseconds hold (2262).
std::optional<std::int64_t> unixNanos(std::string_view rfc3339);

}  // namespace tidewharf
