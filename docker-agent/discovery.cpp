#include "discovery.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <unordered_map>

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

namespace {

bool routeLabel(const std::string& key, const std::string& value) {
  return key.starts_with("tidewharf.") && key.size() <= 64 && value.size() <= 512;
}

}  // namespace

std::map<std::string, std::string> tidewharfLabels(const std::map<std::string, std::string>& labels) {
  // The map is in key order, so the 32 kept are the first 32 qualifying keys.
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : labels) {
    if (out.size() == 32) break;
    if (routeLabel(k, v)) out.emplace(k, v);
  }
  return out;
}

namespace {

// The part of the key before the port: "compose:project/service/replica:" or "container:name:".
std::string keyPrefix(const dockerContainer& c, const std::string& name) {
  // Built once: the lookups run for every container of every request.
  static const std::vector<std::string> projectKeys = {"com.docker.compose.project", "io.podman.compose.project"};
  static const std::vector<std::string> serviceKeys = {"com.docker.compose.service", "io.podman.compose.service"};
  static const std::vector<std::string> replicaKeys = {"com.docker.compose.container-number",
                                                       "io.podman.compose.container-number"};
  std::string project = firstLabel(c.Labels, projectKeys);
  std::string composeService = firstLabel(c.Labels, serviceKeys);
  if (!project.empty() && !composeService.empty()) {
    std::string replica = firstLabel(c.Labels, replicaKeys);
    return "compose:" + project + "/" + composeService + "/" + (replica.empty() ? name : replica) + ":";
  }
  return "container:" + name + ":";
}

std::string portPart(const dockerPort& p) { return std::to_string(p.PrivatePort) + "/" + p.Type; }

}  // namespace

serviceKey serviceIdentity(const dockerContainer& c, const dockerPort& p) {
  std::string name = cleanName(c.Names);
  return serviceKey{keyPrefix(c, name) + portPart(p), dnsLabel(name)};
}

namespace {

// Which of several containers that list one host binding the binding is listed under: the
// containers of one network namespace (a Podman pod, a container joined with
// --network container:NAME) each report the namespace's bindings. The one carrying "tidewharf."
// labels comes first, so that a panel routing by them still finds the binding; then the
// namespace's owner: a pod's infra container, else the one created first (a container can only
// join a namespace that exists); then the ID.
struct listingRank {
  bool unlabelled;
  bool member;  // not a pod's infra container
  std::int64_t created;
  std::string_view id;
  auto operator<=>(const listingRank&) const = default;
};

listingRank rankOf(const dockerContainer& c) {
  bool labelled = std::ranges::any_of(c.Labels, [](const auto& kv) { return routeLabel(kv.first, kv.second); });
  return {!labelled, !c.IsInfra, unixNanos(c.Created).value_or(std::numeric_limits<std::int64_t>::max()), c.ID};
}

}  // namespace

std::vector<service> servicesFrom(const std::vector<dockerContainer>& containers) {
  // Every published TCP port on a non-loopback address, ranges expanded, in the engine's order.
  struct published {
    std::uint32_t container;
    std::uint32_t port;
    std::uint16_t privatePort;
    std::uint16_t publicPort;
    std::uint32_t address;  // the number of its trimmed address text
    bool listed = true;     // false: another container of its network namespace lists it
  };
  std::vector<published> ports;
  std::unordered_map<std::string_view, std::uint32_t> addresses;
  std::size_t rangeBudget = maxRangePorts;
  for (std::uint32_t ci = 0; ci < containers.size(); ++ci) {
    const auto& c = containers[ci];
    if (dnsLabel(cleanName(c.Names)).empty()) continue;
    for (std::uint32_t pi = 0; pi < c.Ports.size(); ++pi) {
      const auto& p = c.Ports[pi];
      if (p.PublicPort == 0 || p.Type != "tcp") continue;
      auto ip = trimSpace(p.IP);
      if (isLoopbackText(ip)) continue;
      auto address = addresses.try_emplace(ip, static_cast<std::uint32_t>(addresses.size())).first->second;
      // A range stays within the port numbers, and ranges add at most maxRangePorts in all.
      std::size_t span = std::max<std::size_t>(p.Range, 1);
      span = std::min({span, std::size_t{65536} - p.PublicPort, std::size_t{65536} - p.PrivatePort});
      std::size_t extra = std::min(span - 1, rangeBudget);
      rangeBudget -= extra;
      for (std::size_t k = 0; k <= extra; ++k)
        ports.push_back(published{ci, pi, static_cast<std::uint16_t>(p.PrivatePort + k),
                                  static_cast<std::uint16_t>(p.PublicPort + k), address, true});
    }
  }

  // A binding that several containers list is kept by one of them: the ports in binding order,
  // each group with more than one container left to the first in rank.
  std::vector<std::optional<listingRank>> ranks(containers.size());
  auto rank = [&](std::uint32_t ci) -> const listingRank& {
    if (!ranks[ci]) ranks[ci] = rankOf(containers[ci]);
    return *ranks[ci];
  };
  std::vector<std::pair<std::uint64_t, std::uint32_t>> byBinding(ports.size());
  for (std::uint32_t i = 0; i < ports.size(); ++i)
    byBinding[i] = {std::uint64_t{ports[i].address} << 16 | ports[i].publicPort, i};
  std::ranges::sort(byBinding);
  for (std::size_t i = 0; i < byBinding.size();) {
    std::size_t end = i + 1;
    while (end < byBinding.size() && byBinding[end].first == byBinding[i].first) ++end;
    std::uint32_t keeper = ports[byBinding[i].second].container;
    for (std::size_t k = i + 1; k < end; ++k) {
      std::uint32_t ci = ports[byBinding[k].second].container;
      if (ci != keeper && rank(ci) < rank(keeper)) keeper = ci;
    }
    for (std::size_t k = i; k < end; ++k) {
      auto& p = ports[byBinding[k].second];
      p.listed = p.container == keeper;
    }
    i = end;
  }
  std::vector<std::pair<std::uint64_t, std::uint32_t>>().swap(byBinding);

  // The ports that make services, in order, each with its key as the number of its key's prefix
  // and its private port (a container publishing thousands of ports would make a string and a
  // set entry of each otherwise).
  struct entry {
    std::uint32_t prefix;
    std::uint16_t privatePort;
    std::uint16_t publicPort;
    std::uint32_t container;
    std::uint32_t port;
  };
  struct origin {  // what the services of one container share
    originRef fields;
    labelSet labels;
    containerBlock block;
  };
  std::vector<entry> entries;
  std::vector<std::shared_ptr<const std::string>> prefixes;
  std::unordered_map<std::string, std::uint32_t> prefixIds;
  std::vector<origin> origins(containers.size());
  std::vector<std::optional<std::uint32_t>> prefixOf(containers.size());
  for (const auto& p : ports) {
    if (!p.listed) continue;
    const std::uint32_t ci = p.container;
    const auto& c = containers[ci];
    if (!prefixOf[ci]) {
      std::string name = cleanName(c.Names);
      auto [it, added] = prefixIds.try_emplace(keyPrefix(c, name), static_cast<std::uint32_t>(prefixes.size()));
      if (added) prefixes.push_back(std::make_shared<const std::string>(it->first));
      prefixOf[ci] = it->second;
      containerState state;
      state.State = lowerText(c.State);
      state.Health = healthFromStatus(c.Status);
      origins[ci] = origin{serviceOrigin{dnsLabel(name), c.ID.substr(0, 12), name, c.Image},
                           labelSet(tidewharfLabels(c.Labels)), containerBlock(std::move(state))};
    }
    entries.push_back(entry{*prefixOf[ci], p.privatePort, p.publicPort, ci, p.port});
  }
  std::vector<published>().swap(ports);
  // One group per key, its entries in their order: the first of each sets the service's fields.
  std::ranges::stable_sort(entries, [](const entry& a, const entry& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : a.privatePort < b.privatePort;
  });
  std::size_t groups = 0;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i == 0 || entries[i].prefix != entries[i - 1].prefix || entries[i].privatePort != entries[i - 1].privatePort)
      ++groups;

  std::vector<service> services(groups);  // made at its final size, never grown
  std::size_t at = 0;
  for (std::size_t i = 0; i < entries.size();) {
    std::size_t end = i + 1;
    while (end < entries.size() && entries[end].prefix == entries[i].prefix &&
           entries[end].privatePort == entries[i].privatePort)
      ++end;
    const auto& first = entries[i];
    const auto& p = containers[first.container].Ports[first.port];
    const auto& o = origins[first.container];
    service& s = services[at++];
    s.Key = keyText(prefixes[first.prefix], first.privatePort);  // p.Type is "tcp"
    s.Origin = o.fields;
    s.PrivatePort = first.privatePort;
    s.Protocol = p.Type;
    s.Labels = o.labels;
    s.Container = o.block;
    s.Bindings.reserve(end - i);
    for (std::size_t k = i; k < end; ++k) {
      const auto& bp = containers[entries[k].container].Ports[entries[k].port];
      s.Bindings.push_back(binding{std::string(trimSpace(bp.IP)), entries[k].publicPort});
    }
    // Concrete addresses first, then by address and port; a binding listed twice counts once.
    std::ranges::sort(s.Bindings, [](const binding& a, const binding& b) {
      bool wa = isWildcardText(a.BindIP), wb = isWildcardText(b.BindIP);
      if (wa != wb) return !wa;
      if (a.BindIP != b.BindIP) return a.BindIP < b.BindIP;
      return a.PublicPort < b.PublicPort;
    });
    s.Bindings.erase(std::unique(s.Bindings.begin(), s.Bindings.end()), s.Bindings.end());
    i = end;
  }
  std::ranges::sort(services, [](const service& a, const service& b) { return a.Key < b.Key; });
  return services;
}

}  // namespace tidewharf
