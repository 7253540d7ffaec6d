#pragma once
// The host's addresses as getifaddrs lists them: the reference the kernel-table reading of the
// agent is compared with. Header-only, so that only the tests that use it need the network area.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "network.hpp"
#include "text.hpp"

namespace tidewharf::testing {

// One interface as the operating system lists it; addresses are texts, normally
// "address/prefix-length".
struct osInterface {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool addressesFailed = false;  // the interface's addresses could not be read
  std::vector<std::string> addresses;
};

namespace detail {

inline int prefixOf(const unsigned char* mask, std::size_t len) {
  int n = 0;
  for (std::size_t i = 0; i < len; ++i) {
    unsigned char b = mask[i];
    while (b & 0x80) {
      ++n;
      b = static_cast<unsigned char>(b << 1);
    }
    if (mask[i] != 0xff) break;
  }
  return n;
}

// The address part of an interface address text: "addr/prefix", else host of "host:port",
// else the text itself.
inline std::string addressPart(std::string_view text) {
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    auto ip = parseIP(text.substr(0, slash));
    std::string_view bits = text.substr(slash + 1);
    if (ip && !bits.empty() && bits.size() <= 3 &&
        std::all_of(bits.begin(), bits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int n = std::stoi(std::string(bits));
      bool v4text = text.substr(0, slash).find(':') == std::string_view::npos;
      if (n <= (v4text ? 32 : 128)) return ip->canonical();
    }
  }
  // host:port, with the host in brackets when it holds colons.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find("]:");
    if (close != std::string_view::npos && text.find(']') == close) return std::string(text.substr(1, close - 1));
  } else if (auto colon = text.rfind(':'); colon != std::string_view::npos && text.find(':') == colon) {
    return std::string(text.substr(0, colon));
  }
  return std::string(text);
}

}  // namespace detail

// The operating system's interface list (getifaddrs); an error when it cannot be had.
inline Result<std::vector<osInterface>> listInterfaces() {
  ifaddrs* head = nullptr;
  if (getifaddrs(&head) != 0) return std::unexpected(systemError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> guard(head, &freeifaddrs);
  std::vector<osInterface> out;
  std::unordered_map<std::string, std::size_t> position;  // hosts may have hundreds of veths
  auto entry = [&](const char* name) -> osInterface& {
    auto [it, added] = position.try_emplace(name, out.size());
    if (added) out.push_back(osInterface{name, false, false, false, {}});
    return out[it->second];
  };
  for (ifaddrs* a = head; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    osInterface& i = entry(a->ifa_name);
    i.up = (a->ifa_flags & IFF_UP) != 0;
    i.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
    if (!a->ifa_addr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      std::array<unsigned char, 4> b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      int bits = 32;
      if (a->ifa_netmask)
        bits = detail::prefixOf(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr), 4);
      i.addresses.push_back(ipAddress::fromIPv4(b).canonical() + "/" + std::to_string(bits));
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      std::array<unsigned char, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      int bits = 128;
      if (a->ifa_netmask)
        bits = detail::prefixOf(reinterpret_cast<const unsigned char*>(&reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask)->sin6_addr), 16);
      i.addresses.push_back(ipAddress::fromBytes(b).canonical() + "/" + std::to_string(bits));
    }
  }
  return out;
}

// The sorted address list of the "interface" (bridges false) or "bridge" class built
// from an interface list.
inline std::vector<hostAddress> addressesFromInterfaces(const std::vector<osInterface>& list, bool bridges) {
  const std::string label = bridges ? "bridge" : "interface";
  std::vector<hostAddress> out;
  for (const auto& i : list) {
    if (!i.up || i.loopback) continue;
    if (bridges ? !bridgeInterface(i.name) : bridgeInterface(i.name) || skipInterface(i.name)) continue;
    if (i.addressesFailed) continue;
    for (const auto& text : i.addresses) {
      auto ip = parseIP(trimSpace(detail::addressPart(text)));
      if (ip && !ip->isUnspecified() && !ip->isLoopback() && !ip->isMulticast() && !ip->isLinkLocalUnicast())
        out.push_back(hostAddress{ip->canonical(), label, i.name, ipScope(*ip)});
    }
  }
  sortHostAddresses(out);
  return out;
}

}  // namespace tidewharf::testing
