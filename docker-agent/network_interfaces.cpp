// The host's interface and bridge addresses: the kernel's address table, with the proc files
// as the fallback when the table cannot be had.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "files.hpp"
#include "network.hpp"
#include "text.hpp"

namespace tidewharf {


namespace {

constexpr std::size_t maxLine = 64 * 1024;

// Calls fn for each line of a proc file's text (without the line feed and a trailing carriage
// return). Stops quietly at a line longer than 64 KiB.
template <class F>
void forEachLine(std::string_view text, F fn) {
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.size() > maxLine) return;
    if (nl == std::string_view::npos) {
      fn(line);
      return;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    text.remove_prefix(nl + 1);
  }
}

// A proc file's text; a missing or unreadable file has none.
std::string procText(const std::string& path) { return readFile(path).value_or(""); }

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decodeHex(std::string_view s) {
  if (s.size() != 2 * N) return std::nullopt;
  std::array<unsigned char, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    int hi = hexValue(s[2 * i]), lo = hexValue(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  return out;
}

enum class interfaceClass { none, local, bridge };

interfaceClass classOf(std::string_view name) {
  if (bridgeInterface(name)) return interfaceClass::bridge;
  return skipInterface(name) ? interfaceClass::none : interfaceClass::local;
}

bool belongs(std::string_view name, bool bridges) {
  return classOf(name) == (bridges ? interfaceClass::bridge : interfaceClass::local);
}

}  // namespace

int maskPrefixLength(const std::array<unsigned char, 4>& mask) {
  std::uint32_t m = (std::uint32_t(mask[0]) << 24) | (std::uint32_t(mask[1]) << 16) | (std::uint32_t(mask[2]) << 8) | mask[3];
  int ones = 0;
  while (ones < 32 && (m & (0x80000000u >> ones))) ++ones;
  std::uint32_t expect = ones == 0 ? 0 : ~std::uint32_t(0) << (32 - ones);
  return m == expect ? ones : 0;
}

void sortHostAddresses(std::vector<hostAddress>& list) {
  // std::string compares char_traits<char>, which compares as unsigned char: byte order.
  std::sort(list.begin(), list.end(), [](const hostAddress& a, const hostAddress& b) {
    if (a.Interface != b.Interface) return a.Interface < b.Interface;
    return a.IP < b.IP;
  });
}

namespace {

bool usableHostAddress(const ipAddress& ip) {
  return !ip.isUnspecified() && !ip.isLoopback() && !ip.isMulticast() && !ip.isLinkLocalUnicast();
}

// Appends ip as a hostAddress when it is a usable host address.
void addHostAddress(std::vector<hostAddress>& out, const ipAddress& ip, const std::string& label,
                    const std::string& name) {
  if (usableHostAddress(ip)) out.push_back(hostAddress{ip.canonical(), label, name, ipScope(ip)});
}

// One address of the kernel's address table.
struct kernelAddress {
  int index = 0;      // the interface's index
  std::string label;  // IPv4 only: the address label, the interface name or an alias
  ipAddress ip;
  int prefix = 0;
  bool ipv6 = false;
};

// The kernel's address table, as one netlink dump. The interface list itself (getifaddrs
// asks for it too) is not read: with a veth per container it is large, and its statistics
// cost the kernel more than everything else the inventory does. nullopt when the dump fails.
std::optional<std::vector<kernelAddress>> kernelAddresses() {
  uniqueFd socket(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!socket) return std::nullopt;
  int fd = socket.get();
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ifaddrmsg));
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.ifa_family = AF_UNSPEC;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel) < 0)
    return std::nullopt;

  std::vector<kernelAddress> out;
  // Larger than any message batch of the dump (the kernel sizes them by the reader's buffer,
  // at most 32 KiB, starting below 8 KiB).
  alignas(nlmsghdr) char buffer[32768];
  for (;;) {
    ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    auto left = static_cast<unsigned>(got);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      const auto* body = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (body->ifa_family != AF_INET && body->ifa_family != AF_INET6) continue;
      const std::size_t size = body->ifa_family == AF_INET ? 4 : 16;
      const unsigned char* address = nullptr;
      const unsigned char* local = nullptr;
      kernelAddress a;
      int attrLeft = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* attr = IFA_RTA(body); RTA_OK(attr, attrLeft); attr = RTA_NEXT(attr, attrLeft)) {
        const auto* data = static_cast<const unsigned char*>(RTA_DATA(attr));
        std::size_t length = RTA_PAYLOAD(attr);
        if (attr->rta_type == IFA_ADDRESS && length >= size) address = data;
        else if (attr->rta_type == IFA_LOCAL && length >= size) local = data;
        else if (attr->rta_type == IFA_LABEL)
          a.label.assign(reinterpret_cast<const char*>(data), ::strnlen(reinterpret_cast<const char*>(data), length));
      }
      // The local address where there is one (on point-to-point links IFA_ADDRESS is the peer),
      // as getifaddrs reports it.
      const unsigned char* bytes = local ? local : address;
      if (!bytes) continue;
      if (size == 4) {
        std::array<unsigned char, 4> b;
        std::memcpy(b.data(), bytes, 4);
        a.ip = ipAddress::fromIPv4(b);
      } else {
        std::array<unsigned char, 16> b;
        std::memcpy(b.data(), bytes, 16);
        a.ip = ipAddress::fromBytes(b);
        a.label.clear();
        a.ipv6 = true;
      }
      a.index = static_cast<int>(body->ifa_index);
      a.prefix = body->ifa_prefixlen;
      out.push_back(std::move(a));
    }
  }
}

// Name and flags of interfaces by index, asked of the kernel once per interface and only
// for interfaces that hold a usable address.
class interfaceFacts {
 public:
  interfaceFacts() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}

  struct facts {
    bool known = false;  // the interface could be asked about
    std::string name;
    bool up = false;
    bool loopback = false;
  };

  const facts& of(int index) {
    for (auto& [i, f] : cache_)
      if (i == index) return f;
    facts f;
    ifreq r{};
    r.ifr_ifindex = index;
    if (fd_ && ::ioctl(fd_.get(), SIOCGIFNAME, &r) == 0) {
      f.name.assign(r.ifr_name, ::strnlen(r.ifr_name, IFNAMSIZ));
      if (::ioctl(fd_.get(), SIOCGIFFLAGS, &r) == 0) {
        f.known = true;
        f.up = (r.ifr_flags & IFF_UP) != 0;
        f.loopback = (r.ifr_flags & IFF_LOOPBACK) != 0;
      }
    }
    cache_.emplace_back(index, std::move(f));
    return cache_.back().second;
  }

 private:
  uniqueFd fd_;
  std::vector<std::pair<int, facts>> cache_;
};

// Both class lists from the kernel's address table; nullopt when it cannot be read. The same
// rules as for the interface list: interfaces that are down or loopback, and interfaces that
// vanish meanwhile, contribute nothing; an IPv4 address is named by its label.
std::optional<hostAddressLists> kernelAddressLists() {
  auto addresses = kernelAddresses();
  if (!addresses) return std::nullopt;
  static const std::string interfaceLabel = "interface", bridgeLabel = "bridge";
  hostAddressLists lists;
  interfaceFacts facts;
  for (const auto& a : *addresses) {
    // A mapped IPv6 address is written in dotted form, where a prefix beyond 32 does not parse.
    if (a.ipv6 && a.ip.isIPv4() && a.prefix > 32) continue;
    if (!usableHostAddress(a.ip)) continue;  // before asking about its interface
    const auto& f = facts.of(a.index);
    if (!f.known || !f.up || f.loopback) continue;
    const std::string& name = a.label.empty() ? f.name : a.label;
    auto kind = classOf(name);
    if (kind == interfaceClass::bridge) addHostAddress(lists.bridges, a.ip, bridgeLabel, name);
    if (kind == interfaceClass::local) addHostAddress(lists.local, a.ip, interfaceLabel, name);
  }
  sortHostAddresses(lists.local);
  sortHostAddresses(lists.bridges);
  return lists;
}

}  // namespace

hostAddressLists interfaceAddressLists(const std::string& procNet) {
  if (auto lists = kernelAddressLists()) return std::move(*lists);
  auto proc = procAddresses(procNet);  // one reading of the proc files for both lists
  return {procInterfaceAddresses(proc, false, "interface"), procInterfaceAddresses(proc, true, "bridge")};
}

std::vector<hostAddress> interfaceAddresses(bool bridges, const std::string& procNet) {
  auto lists = interfaceAddressLists(procNet);
  return bridges ? std::move(lists.bridges) : std::move(lists.local);
}

std::vector<hostAddress> localHostAddresses() { return interfaceAddresses(false); }
std::vector<hostAddress> bridgeHostAddresses() { return interfaceAddresses(true); }

std::vector<hostAddress> procInterfaceAddresses(const std::vector<procAddress>& list, bool bridges,
                                                const std::string& source) {
  std::vector<hostAddress> out;
  for (const auto& a : list) {
    if (a.iface == "lo") continue;
    if (!belongs(a.iface, bridges)) continue;
    std::string ip = validIP(a.ip);
    if (ip.empty()) continue;
    out.push_back(hostAddress{ip, source, a.iface, ipScope(*parseIP(ip))});
  }
  sortHostAddresses(out);
  return out;
}

std::vector<procAddress> parseIfInet6(std::string_view text) {
  std::vector<procAddress> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 6 || f[0].size() != 32) return;
    auto b = decodeHex<16>(f[0]);
    if (!b) return;
    out.push_back(procAddress{std::string(f[5]), ipAddress::fromBytes(*b).canonical()});
  });
  return out;
}

std::vector<procRoute> parseIPv4Routes(std::string_view text) {
  std::vector<procRoute> out;
  forEachLine(text, [&](std::string_view line) {
    auto f = splitFields(line);
    if (f.size() < 8 || f[0] == "Iface") return;
    auto dst = decodeHex<4>(f[1]);
    auto mask = decodeHex<4>(f[7]);
    if (!dst || !mask) return;
    std::reverse(dst->begin(), dst->end());  // written least significant byte first
    std::reverse(mask->begin(), mask->end());
    if (maskPrefixLength(*mask) == 0) return;
    out.push_back(procRoute{std::string(f[0]), *dst, *mask});
  });
  return out;
}

std::vector<std::string> parseFibTrieLocal(std::string_view text) {
  std::vector<std::string> out;
  std::optional<std::string> candidate;
  forEachLine(text, [&](std::string_view raw) {
    std::string_view line = trimSpace(raw);
    if (line.starts_with("|--")) {
      candidate = std::string(trimSpace(line.substr(3)));
      return;
    }
    if (line.find("host LOCAL") == std::string_view::npos || !candidate) return;
    if (std::find(out.begin(), out.end(), *candidate) == out.end()) out.push_back(*candidate);
  });
  return out;
}

std::vector<procAddress> procAddresses(const std::string& root) {
  std::vector<procAddress> out = parseIfInet6(procText(root + "/if_inet6"));
  auto routes = parseIPv4Routes(procText(root + "/route"));
  for (const auto& text : parseFibTrieLocal(procText(root + "/fib_trie"))) {
    auto ip = parseIP(text);
    if (!ip) continue;
    auto v4 = ip->ipv4();
    if (!v4 || ip->isLoopback()) continue;
    const procRoute* best = nullptr;
    int bestLen = -1;
    for (const auto& r : routes) {
      bool inside = true;
      for (int k = 0; k < 4; ++k)
        if (((*v4)[k] & r.mask[k]) != (r.destination[k] & r.mask[k])) inside = false;
      int len = maskPrefixLength(r.mask);
      if (inside && len > bestLen) {
        best = &r;
        bestLen = len;
      }
    }
    if (!best) continue;
    out.push_back(procAddress{best->iface, ip->canonical()});
  }
  return out;
}

}  // namespace tidewharf
