/*
 * Stateless routines on byte strings: trimming, splitting, ASCII case, hex, UTF-8, terminal
 * escaping and time parsing. Functions that return string_views hand out slices of the caller's
 * buffer, which must outlive them; the rest build new strings or plain values. Validity of UTF-8
 * is judged in one place, decodeRune in the header: length 0 means the front byte starts no valid
 * sequence, and the callers here either stop there or step over that one byte.
 */
#include "text.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>

namespace tidewharf {

namespace {

// Length of the white-space character at the start of s, 0 if none.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  // Plain char may be signed, and then a byte such as 0xc2 would be negative and match none of the
  // tests below.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (s.size() >= 2 && c == 0xc2) {
    auto d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (s.size() >= 3) {
    auto d = static_cast<unsigned char>(s[1]), e = static_cast<unsigned char>(s[2]);
    if (c == 0xe1 && d == 0x9a && e == 0x80) return 3;
    if (c == 0xe2 && d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;
    if (c == 0xe2 && d == 0x81 && e == 0x9f) return 3;
    if (c == 0xe3 && d == 0x80 && e == 0x80) return 3;
  }
  return 0;
}

// Length of the white-space character that ends s, 0 if none.
std::size_t trailingSpace(std::string_view s) {
  // Takes a suffix of one to three bytes only if a single space fills it exactly. For "x" then C2
  // A0, n = 1 sees a lone A0 and gets 0, n = 2 matches; for " a", n = 2 gets 1 and is refused.
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (leadingSpace(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = leadingSpace(s)) s.remove_prefix(n);
  while (std::size_t n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  // ASCII only, unlike trimSpace, so a no-break space (C2 A0) stays inside a field.
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // For "a " the second pass skips to the end and leaves i == start; without this test it would
    // add an empty field.
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string hexEncode(std::span<const unsigned char> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out.push_back(hex[b >> 4]);
    out.push_back(hex[b & 15]);
  }
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  // Folding ASCII never changes a length, and the loop below indexes b by a's size.
  if (a.size() != b.size()) return false;
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9: 0xE9 >> 6 is 3, giving C3, and the low six bits, 0x29, give A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

namespace {

// Length of the valid prefix of s.
std::size_t validPrefix(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s.substr(i)).second;
    if (n == 0) break;
    i += n;
  }
  return i;
}

}  // namespace

bool validUtf8(std::string_view s) { return validPrefix(s) == s.size(); }

std::string replaceInvalidUtf8(std::string_view s) {
  std::size_t i = validPrefix(s);  // most text is valid: find the first fault before copying
  std::string out(s.substr(0, i));
  if (i == s.size()) return out;
  // Each bad byte adds two bytes (one out, three in), so the spare 8 covers four of them.
  out.reserve(s.size() + 8);
  while (i < s.size()) {
    std::size_t n = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : decodeRune(s.substr(i)).second;
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte, not a guessed sequence length: a cut-off E2 82 before "A" gives two U+FFFD
      // and keeps the "A".
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  return out;
}

std::string terminalText(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [r, n] = decodeRune(text);
    if (n == 0) {  // not UTF-8: a lone 0x9b is CSI to an 8-bit terminal
      unsigned char b = static_cast<unsigned char>(text.front());
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      // Without this the loop would remove nothing and never end.
      n = 1;
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else if (r >= 0x80 && r <= 0x9F) {
      out += "\\u00";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else {
      out.append(text.substr(0, n));
    }
    text.remove_prefix(n);
  }
  return out;
}

std::optional<std::int64_t> unixNanos(std::string_view t) {
  auto digits = [&](std::size_t at, std::size_t n) -> std::optional<int> {
    if (at + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  auto Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), s = digits(17, 2);
  // The digits tests must come first: s being set proves at least 19 bytes, so t[4] to t[16] can
  // be read.
  if (!Y || !M || !D || !h || !m || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't') ||
      t[13] != ':' || t[16] != ':' || *h > 23 || *m > 59 || *s > 59)
    return std::nullopt;
  std::chrono::year_month_day day{std::chrono::year(*Y), std::chrono::month(static_cast<unsigned>(*M)),
                                  std::chrono::day(static_cast<unsigned>(*D))};
  // Catches month 13 or 30 February, which the tests above let through.
  if (!day.ok()) return std::nullopt;
  std::size_t at = 19;
  std::int64_t frac = 0;
  if (at < t.size() && t[at] == '.') {
    std::size_t n = 0;
    // Digits past the ninth are consumed but dropped, not rounded. Shorter fractions are padded
    // below: ".5" gives 5, then 500000000.
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++n)
      if (n < 9) frac = frac * 10 + (t[at] - '0');
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  std::int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || at + 3 >= t.size() || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    // Local time minus offset is UTC: 1970-01-01T01:00:00+02:00 gives 3600 - 7200 = -3600, refused
    // below as before 1970.
    offset = (t[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days(day).time_since_epoch().count();
  std::int64_t secs = days * 86400 + *h * 3600 + *m * 60 + *s - offset;
  // Nanoseconds since 1970 end in 2262.
  constexpr std::int64_t maxNanos = std::numeric_limits<std::int64_t>::max();
  // Dividing the limit instead of multiplying secs keeps the test itself from overflowing; it
  // passes exactly when the result below fits.
  if (secs < 0 || secs > (maxNanos - frac) / 1'000'000'000) return std::nullopt;
  return secs * 1'000'000'000 + frac;
}

}  // namespace tidewharf
