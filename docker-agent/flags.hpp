#pragma once
// A command-line flag parser with Go's flag package syntax and messages, and the text forms
// it needs: %q quoting and durations.
#include <chrono>
#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "error.hpp"

namespace tidewharf {

// One UTF-8 sequence at the front of s: the code point and its length, or length 0 for an
// invalid first byte (bad lead, truncation, overlong form, surrogate, above U+10FFFF).
// Inline, like parseBool, so that the settings code shares it without linking the parser.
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
inline void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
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

// Go's %q: double quotes, backslash escapes for quotes, controls, non-printables and
// invalid UTF-8 bytes; printable Unicode stays as it is.
std::string quoteGo(std::string_view text);

// "15m0s", "1m30s", "1.5s", "2ms", "0s".
std::string formatDuration(std::chrono::nanoseconds d);
// "1h30m", "1.5s", "-2ms", "0"; nullopt for a bad text or an overflow.
std::optional<std::chrono::nanoseconds> parseDuration(std::string_view text);

// The boolean forms: 1 t T TRUE true True / 0 f F FALSE false False. Inline so that the
// settings code can share it without linking the parser.
inline std::optional<bool> parseBool(std::string_view text) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (text == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (text == f) return false;
  return std::nullopt;
}

class flagSet {
 public:
  enum class parseResult { done, help };

  void stringFlag(std::string name, std::string* target, std::string help);
  void boolFlag(std::string name, bool* target, std::string help);
  void durationFlag(std::string name, std::chrono::nanoseconds* target, std::string help);

  // Parses args; on success the arguments after the flags are in remaining(). help means
  // -h/-help was given. The targets' values before parsing are the defaults.
  Result<parseResult> parse(const std::vector<std::string>& args);
  const std::vector<std::string>& remaining() const { return rest_; }

  // One entry per flag sorted by name, with the defaults that differ from the zero value.
  void printDefaults(std::ostream& w) const;

 private:
  using target = std::variant<std::string*, bool*, std::chrono::nanoseconds*>;
  using value = std::variant<std::string, bool, std::chrono::nanoseconds>;
  struct flag {
    std::string name;
    target where;
    std::string help;
    value defaultValue;
  };
  flag* find(std::string_view name);
  void add(std::string name, target where, std::string help);

  std::vector<flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace tidewharf
