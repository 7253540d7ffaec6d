/*
 * Trims and splits text through views without copying it, and lowers ASCII letters in a copy.
 * Trimming knows the Unicode spaces by their UTF-8 byte sequences, while splitting and lowering
 * look at single bytes. The returned views point into the caller's text, which must outlive them.
 */
#include "text.hpp"

namespace tidewharf {

namespace {

// Length of the white-space character at the start of s, 0 if none.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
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
  // A suffix counts only if one space character fills it: for the bytes e2 80 83, lengths 1 and 2
  // give 0 and length 3 matches.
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
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    // Trailing white space leaves start at the end of text, which must not add an empty field.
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

}  // namespace tidewharf
