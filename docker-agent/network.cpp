// Addresses: parsing, canonical text, the validity rule, scopes and the interface classes.
#include <cstdio>

#include "network.hpp"
#include "text.hpp"

#include <algorithm>

namespace tidewharf {

namespace {

// Both fromIPv4 and isIPv4 use this prefix, so an address built from four bytes is recognised as
// IPv4 again when it is read back.
constexpr std::array<unsigned char, 12> mappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

std::optional<std::array<unsigned char, 4>> parseIPv4(std::string_view s) {
  std::array<unsigned char, 4> out{};
  std::size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= s.size() || s[pos] != '.') return std::nullopt;
      ++pos;
    }
    std::size_t start = pos;
    int value = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      value = value * 10 + (s[pos] - '0');
      // Checked after each digit, so a long run of digits cannot overflow value; "256" fails at
      // its third digit.
      if (value > 255) return std::nullopt;
      ++pos;
    }
    std::size_t digits = pos - start;
    if (digits == 0) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;  // leading zero
    out[part] = static_cast<unsigned char>(value);
  }
  if (pos != s.size()) return std::nullopt;
  return out;
}

// Fills out from the left and remembers where "::" stood; the bytes after it are moved to the end
// once their number is known.
std::optional<std::array<unsigned char, 16>> parseIPv6(std::string_view s) {
  std::array<unsigned char, 16> out{};
  int ellipsis = -1;  // byte offset where "::" stands
  std::size_t i = 0;  // bytes filled
  std::size_t pos = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    pos = 2;
    if (pos == s.size()) return out;  // "::"
  }
  while (i < 16) {
    // One group of 1-4 hex digits, or a dotted IPv4 tail.
    std::size_t start = pos;
    unsigned value = 0;
    while (pos < s.size() && hexValue(s[pos]) >= 0) {
      if (pos - start == 4) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(hexValue(s[pos]));
      ++pos;
    }
    // The digits before the dot were read as hex, so value is dropped and the tail is read again
    // from start as decimal.
    if (pos < s.size() && s[pos] == '.') {
      if (ellipsis < 0 && i != 12) return std::nullopt;
      if (i + 4 > 16) return std::nullopt;
      auto v4 = parseIPv4(s.substr(start));
      if (!v4) return std::nullopt;
      for (int k = 0; k < 4; ++k) out[i + k] = (*v4)[k];
      i += 4;
      pos = s.size();
      break;
    }
    if (pos == start) return std::nullopt;
    out[i] = static_cast<unsigned char>(value >> 8);
    out[i + 1] = static_cast<unsigned char>(value & 0xff);
    i += 2;
    if (pos == s.size()) break;
    // A single colon at the end, as in "1:", has no group after it and is refused.
    if (s[pos] != ':' || pos + 1 == s.size()) return std::nullopt;
    ++pos;
    if (s[pos] == ':') {
      if (ellipsis >= 0) return std::nullopt;  // a second "::"
      ellipsis = static_cast<int>(i);
      ++pos;
      if (pos == s.size()) break;
    }
  }
  // Text is left over when 16 bytes are full but more follows, such as a ninth group.
  if (pos != s.size()) return std::nullopt;
  if (i < 16) {
    if (ellipsis < 0) return std::nullopt;
    std::size_t n = 16 - i;
    // For "1::2", i is 4, ellipsis 2 and n 12: bytes 2 and 3 move to 14 and 15, then bytes 2 to 13
    // are zeroed. Copying from the back keeps an overlapping move from overwriting bytes not yet
    // moved.
    for (std::size_t j = i; j-- > static_cast<std::size_t>(ellipsis);) out[j + n] = out[j];
    for (std::size_t j = static_cast<std::size_t>(ellipsis); j < static_cast<std::size_t>(ellipsis) + n; ++j) out[j] = 0;
  } else if (ellipsis >= 0) {
    return std::nullopt;  // "::" must stand for at least one group
  }
  return out;
}

}  // namespace



ipAddress ipAddress::fromBytes(const std::array<unsigned char, 16>& b) { return ipAddress{b}; }

ipAddress ipAddress::fromIPv4(const std::array<unsigned char, 4>& b) {
  ipAddress a;
  std::copy(mappedPrefix.begin(), mappedPrefix.end(), a.bytes.begin());
  std::copy(b.begin(), b.end(), a.bytes.begin() + 12);
  return a;
}

bool ipAddress::isIPv4() const { return std::equal(mappedPrefix.begin(), mappedPrefix.end(), bytes.begin()); }

std::optional<std::array<unsigned char, 4>> ipAddress::ipv4() const {
  if (!isIPv4()) return std::nullopt;
  return std::array<unsigned char, 4>{bytes[12], bytes[13], bytes[14], bytes[15]};
}

bool ipAddress::isLoopback() const {
  if (auto v4 = ipv4()) return (*v4)[0] == 127;
  static constexpr std::array<unsigned char, 16> one = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == one;
}

bool ipAddress::isUnspecified() const {
  if (auto v4 = ipv4()) return *v4 == std::array<unsigned char, 4>{};
  return bytes == std::array<unsigned char, 16>{};
}

bool ipAddress::isMulticast() const {
  if (auto v4 = ipv4()) return ((*v4)[0] & 0xf0) == 0xe0;
  return bytes[0] == 0xff;
}

bool ipAddress::isLinkLocalUnicast() const {
  if (auto v4 = ipv4()) return (*v4)[0] == 169 && (*v4)[1] == 254;
  return bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

bool ipAddress::isPrivate() const {
  if (auto v4 = ipv4()) {
    auto& b = *v4;
    // The mask 0xf0 keeps the high four bits, so a second byte of 16 to 31 matches and 32 does
    // not.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  return (bytes[0] & 0xfe) == 0xfc;
}

std::string ipAddress::canonical() const {
  char buf[64];
  if (auto v4 = ipv4()) {
    std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", (*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
    return buf;
  }
  unsigned groups[8];
  for (int g = 0; g < 8; ++g) groups[g] = (unsigned(bytes[2 * g]) << 8) | bytes[2 * g + 1];
  // The longest run of two or more zero groups (the first on a tie) becomes "::".
  int bestStart = -1, bestLen = 0;
  for (int g = 0; g < 8;) {
    if (groups[g] != 0) {
      ++g;
      continue;
    }
    int start = g;
    while (g < 8 && groups[g] == 0) ++g;
    if (g - start > bestLen && g - start >= 2) {
      bestStart = start;
      bestLen = g - start;
    }
  }
  std::string out;
  for (int g = 0; g < 8; ++g) {
    if (g == bestStart) {
      out += "::";
      // The loop's own ++g steps over the last zero group, hence one less here.
      g += bestLen - 1;
      continue;
    }
    // No separator goes at the start or straight after "::"; groups 2001, db8, 0, 0, 1, 0, 0, 1
    // give "2001:db8::1:0:0:1".
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", groups[g]);
    out += buf;
  }
  return out;
}

std::optional<ipAddress> parseIP(std::string_view text) {
  for (char c : text) {
    if (c == '.') break;
    if (c == ':') {
      auto b = parseIPv6(text);
      if (!b) return std::nullopt;
      return ipAddress::fromBytes(*b);
    }
  }
  auto v4 = parseIPv4(text);
  if (!v4) return std::nullopt;
  return ipAddress::fromIPv4(*v4);
}

std::string validIP(std::string_view raw) {
  auto ip = parseIP(trimSpace(raw));
  if (!ip) return "";
  if (ip->isUnspecified() || ip->isLoopback() || ip->isMulticast() || ip->isLinkLocalUnicast()) return "";
  return ip->canonical();
}

// "public" is whatever the two tests leave, loopback and unspecified addresses included, so
// callers must filter those out first, as addHostAddress does.
std::string ipScope(const ipAddress& ip) {
  if (ip.isPrivate()) return "private";
  if (ip.isLinkLocalUnicast()) return "link_local";
  return "public";
}

bool skipInterface(std::string_view name) {
  std::string n = asciiLower(trimSpace(name));
  return n == "docker0" || n.starts_with("docker") || n.starts_with("veth") || n.starts_with("br-") ||
         n.starts_with("virbr");
}

bool bridgeInterface(std::string_view name) {
  std::string n = asciiLower(trimSpace(name));
  // skipInterface also matches veth names, so they are turned away first; classOf then puts them
  // in neither the local nor the bridge list.
  if (n.starts_with("veth")) return false;
  return skipInterface(n) || n.starts_with("podman") || n.starts_with("cni-");
}

}  // namespace tidewharf
