#include "runtime.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>

#include "docker.hpp"
#include "network.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

// Lower case, code point by code point; invalid bytes become U+FFFD.
std::string lowerText(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return asciiLower(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto [r, n] = decodeRune(s);
    appendRune(out, n == 0 ? simpleLower(0xFFFD) : simpleLower(r));
    s.remove_prefix(n == 0 ? 1 : n);
  }
  return out;
}

bool isLoopbackText(std::string_view ip) {
  auto parsed = parseIP(ip);
  return parsed && parsed->isLoopback();
}

bool isWildcardText(std::string_view ip) {
  auto parsed = parseIP(trimSpace(ip));
  return !parsed || parsed->isUnspecified();
}

}  // namespace

char32_t simpleLower(char32_t c) {
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Latin-1 Supplement
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  // Latin Extended-A
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
      return (c % 2 == 0) ? c + 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  // Greek and Coptic
  if (c >= 0x370 && c <= 0x3FF) {
    if (c == 0x370 || c == 0x372 || c == 0x376) return c + 1;
    if (c == 0x37F) return 0x3F3;
    if (c == 0x386) return 0x3AC;
    if (c >= 0x388 && c <= 0x38A) return c + 37;
    if (c == 0x38C) return 0x3CC;
    if (c == 0x38E || c == 0x38F) return c + 63;
    if ((c >= 0x391 && c <= 0x3A1) || (c >= 0x3A3 && c <= 0x3AB)) return c + 32;
    if (c == 0x3CF) return 0x3D7;
    if (c >= 0x3D8 && c <= 0x3EF) return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x3F4) return 0x3B8;
    if (c == 0x3F7 || c == 0x3FA) return c + 1;
    if (c == 0x3F9) return 0x3F2;
    if (c >= 0x3FD) return c - 130;  // U+03FD..U+03FF -> U+037B..U+037D
    return c;
  }
  // Cyrillic and Cyrillic Supplement
  if (c >= 0x400 && c <= 0x52F) {
    if (c <= 0x40F) return c + 80;
    if (c <= 0x42F) return c + 32;
    if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF) || (c >= 0x4D0 && c <= 0x52F))
      return (c % 2 == 0) ? c + 1 : c;
    if (c == 0x4C0) return 0x4CF;
    if (c >= 0x4C1 && c <= 0x4CE) return (c % 2 == 1) ? c + 1 : c;
    return c;
  }
  // Letterlike symbols that fold into other scripts
  if (c == 0x2126) return 0x3C9;  // Ohm sign -> omega
  if (c == 0x212A) return 'k';    // Kelvin sign
  if (c == 0x212B) return 0xE5;   // Angstrom sign -> a with ring
  return c;
}

std::string dnsLabel(std::string_view value) {
  std::string lower = lowerText(value);
  std::string out;
  out.reserve(lower.size());
  for (char ch : lower) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) {
      out += ch;
    } else if (!out.empty() && out.back() != '-') {
      // A multi-byte character yields one "-" as well: its bytes are consecutive separators.
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  if (out.size() > 48) {
    out.resize(48);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out;
}

std::string healthFromStatus(std::string_view status) {
  std::string s = lowerText(status);
  if (s.find("(unhealthy)") != std::string::npos) return "unhealthy";
  if (s.find("(healthy)") != std::string::npos) return "healthy";
  if (s.find("health: starting") != std::string::npos) return "starting";
  return "";
}

std::string cleanName(const std::vector<std::string>& names) {
  if (names.empty()) return "";
  std::string_view n = names.front();
  if (n.starts_with('/')) n.remove_prefix(1);
  return std::string(n);
}

std::string firstLabel(const std::map<std::string, std::string>& labels, const std::vector<std::string>& keys) {
  for (const auto& k : keys) {
    auto it = labels.find(k);
    if (it == labels.end()) continue;
    auto v = trimSpace(it->second);
    if (!v.empty()) return std::string(v);
  }
  return "";
}

std::map<std::string, std::string> tidewharfLabels(const std::map<std::string, std::string>& labels) {
  // The map is in key order, so the 32 kept are the first 32 qualifying keys.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    if (out.size() == 32) break;
    if (k.starts_with("tidewharf.") && k.size() <= 64 && v.size() <= 512) out.emplace(k, v);
  }
  return out;
}

serviceKey serviceIdentity(const dockerContainer& c, const dockerPort& p) {
  // Built once: the lookups run for every published port of every container.
  static const std::vector<std::string> projectKeys = {"com.docker.compose.project", "io.podman.compose.project"};
  static const std::vector<std::string> serviceKeys = {"com.docker.compose.service", "io.podman.compose.service"};
  static const std::vector<std::string> replicaKeys = {"com.docker.compose.container-number",
                                                       "io.podman.compose.container-number"};
  std::string name = cleanName(c.Names);
  std::string project = firstLabel(c.Labels, projectKeys);
  std::string composeService = firstLabel(c.Labels, serviceKeys);
  std::string replica = firstLabel(c.Labels, replicaKeys);
  serviceKey out;
  std::string port = std::to_string(p.PrivatePort) + "/" + p.Type;
  if (!project.empty() && !composeService.empty())
    out.key = "compose:" + project + "/" + composeService + "/" + (replica.empty() ? name : replica) + ":" + port;
  else
    out.key = "container:" + name + ":" + port;
  out.technical = dnsLabel(name);
  return out;
}

std::vector<service> servicesFrom(const std::vector<dockerContainer>& containers) {
  // The port entries that make services, with their container's name.
  auto eachPublished = [&](auto&& fn) {
    for (const auto& c : containers) {
      std::string name = cleanName(c.Names);
      if (dnsLabel(name).empty()) continue;
      for (const auto& p : c.Ports) {
        if (p.PublicPort == 0 || p.Type != "tcp") continue;
        std::string ip(trimSpace(p.IP));
        if (isLoopbackText(ip)) continue;
        fn(c, name, p, std::move(ip));
      }
    }
  };

  // The keys first, numbered in order of first appearance: the list is then made at its final
  // size, where growing it by doubling would for a moment hold the old block beside the new one
  // (a container publishing thousands of ports makes thousands of services).
  std::unordered_map<std::string, std::size_t> byKey;
  eachPublished([&](const dockerContainer& c, const std::string&, const dockerPort& p, std::string) {
    byKey.try_emplace(serviceIdentity(c, p).key, byKey.size());
  });
  std::vector<service> services(byKey.size());

  std::unordered_set<std::string> seen;  // service index, address and port of each binding
  const dockerContainer* labelsOf = nullptr;
  labelSet labels;  // made once per container, shared by its services
  eachPublished([&](const dockerContainer& c, const std::string& name, const dockerPort& p, std::string ip) {
    auto id = serviceIdentity(c, p);
    std::size_t at = byKey.at(id.key);
    service& s = services[at];
    if (s.Key.empty()) {  // the first entry of this key sets the service's fields
      s.Key = std::move(id.key);
      s.TechnicalName = std::move(id.technical);
      s.ContainerID = c.ID.substr(0, 12);
      s.ContainerName = name;
      s.Image = c.Image;
      s.PrivatePort = p.PrivatePort;
      s.Protocol = p.Type;
      if (labelsOf != &c) {
        labels = labelSet(tidewharfLabels(c.Labels));
        labelsOf = &c;
      }
      s.Labels = labels;
      s.Container = containerState{};
      s.Container->State = lowerText(c.State);
      s.Container->Health = healthFromStatus(c.Status);
    }
    if (seen.insert(std::to_string(at) + "|" + ip + "|" + std::to_string(p.PublicPort)).second)
      s.Bindings.push_back(binding{std::move(ip), p.PublicPort});
  });

  for (auto& s : services) {
    std::ranges::sort(s.Bindings, [](const binding& a, const binding& b) {
      bool wa = isWildcardText(a.BindIP), wb = isWildcardText(b.BindIP);
      if (wa != wb) return !wa;
      if (a.BindIP != b.BindIP) return a.BindIP < b.BindIP;
      return a.PublicPort < b.PublicPort;
    });
  }
  std::ranges::sort(services, [](const service& a, const service& b) { return a.Key < b.Key; });
  return services;
}

}  // namespace tidewharf
