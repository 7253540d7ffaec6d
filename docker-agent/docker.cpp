#include "docker.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "files.hpp"

namespace tidewharf {

namespace {

// Length of the white-space character at the start of s, 0 if none.
std::size_t leadingSpace(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq) ? seq.size() : 0; };
  if (c == 0xC2) {
    if (auto n = is("\xC2\x85")) return n;
    return is("\xC2\xA0");
  }
  if (c == 0xE1) return is("\xE1\x9A\x80");
  if (c == 0xE2 && s.size() >= 3) {
    unsigned char b1 = s[1], b2 = s[2];
    if (b1 == 0x80 && ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF)) return 3;
    if (b1 == 0x81 && b2 == 0x9F) return 3;
  }
  if (c == 0xE3) return is("\xE3\x80\x80");
  return 0;
}

// Length of the white-space character that ends s, 0 if none.
std::size_t trailingSpace(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto tail = s.substr(s.size() - n);
    if (leadingSpace(tail) == n) return n;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (auto n = leadingSpace(s)) s.remove_prefix(n);
  while (auto n = trailingSpace(s)) s.remove_suffix(n);
  return s;
}

std::vector<std::string> socketCandidates() {
  std::vector<std::string> out = {"/var/run/docker.sock", "/run/docker.sock", "/run/podman/podman.sock",
                                  "/var/run/podman/podman.sock"};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR")) {
    std::string dir(trimSpace(xdg));
    if (!dir.empty()) {
      out.push_back(cleanPath(dir + "/podman/podman.sock"));
      out.push_back(cleanPath(dir + "/docker.sock"));
    }
  }
  return out;
}

std::string normalizeSocket(std::string_view raw) {
  auto v = trimSpace(raw);
  if (v.starts_with("unix://")) v.remove_prefix(7);
  return std::string(v);
}

std::string resolveSocket(std::string_view configured) {
  auto v = normalizeSocket(configured);
  std::string lower = v;
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (!v.empty() && lower != "auto") return v;
  for (const auto& candidate : socketCandidates()) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return candidate;
  }
  return "/var/run/docker.sock";
}

std::string runtimeName(const engineVersion& v, std::string_view sock) {
  auto lowerHas = [](std::string_view s) {
    std::string l(s);
    std::ranges::transform(l, l.begin(), [](unsigned char c) { return std::tolower(c); });
    return l.find("podman") != std::string::npos;
  };
  for (const auto& c : v.Components)
    if (lowerHas(c.Name)) return "podman";
  if (lowerHas(sock)) return "podman";
  return "docker";
}

}  // namespace tidewharf
