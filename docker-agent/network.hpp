#pragma once
// Host addresses: address parsing and canonical text, the interface classes, the interface
// and proc address lists, the route probe, the public lookup with its cache, and the merge
// of all of them into the inventory's address list.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "error.hpp"
#include "model.hpp"

namespace tidewharf {

// An IP address held as 16 bytes; IPv4 addresses are held in the IPv4-mapped form
// (::ffff:a.b.c.d), so an IPv4 text and its mapped IPv6 text compare equal.
struct ipAddress {
  std::array<unsigned char, 16> bytes{};

  static ipAddress fromBytes(const std::array<unsigned char, 16>& b);
  static ipAddress fromIPv4(const std::array<unsigned char, 4>& b);

  // IPv4, including the IPv4-mapped IPv6 form.
  bool isIPv4() const;
  // The 4 bytes of an IPv4 address (network order); nullopt for other IPv6 addresses.
  std::optional<std::array<unsigned char, 4>> ipv4() const;
  bool isLoopback() const;          // 127.0.0.0/8, ::1
  bool isUnspecified() const;       // 0.0.0.0, ::
  bool isMulticast() const;         // 224.0.0.0/4, ff00::/8
  bool isLinkLocalUnicast() const;  // 169.254.0.0/16, fe80::/10
  bool isPrivate() const;           // 10/8, 172.16/12, 192.168/16, fc00::/7

  // Dotted decimal for IPv4 (and mapped), RFC 5952 text for other IPv6.
  std::string canonical() const;

  bool operator==(const ipAddress&) const = default;
};

// Dotted-decimal IPv4 without leading zeros, or RFC 4291 IPv6 text (a dotted IPv4 tail
// allowed). No brackets, zones or prefix lengths.
std::optional<ipAddress> parseIP(std::string_view text);

// Canonical text of a usable host address (after trimming white space), or "" for text
// that does not parse or an unspecified, loopback, multicast or link-local address.
std::string validIP(std::string_view raw);

// "private", "link_local" or "public".
std::string ipScope(const ipAddress& ip);

// Container plumbing: docker*, veth*, br-*, virbr* (trimmed, case-insensitive).
bool skipInterface(std::string_view name);
// Container or virtualisation bridge: skipInterface or podman*/cni-*, never veth*.
bool bridgeInterface(std::string_view name);

// ---- interface lists ----

// The kernel's address table, or the proc files under procNet when it cannot be had.
std::vector<hostAddress> interfaceAddresses(bool bridges, const std::string& procNet = "/proc/net");
std::vector<hostAddress> localHostAddresses();
std::vector<hostAddress> bridgeHostAddresses();

// localHostAddresses and bridgeHostAddresses from one reading of the interface list.
struct hostAddressLists {
  std::vector<hostAddress> local;
  std::vector<hostAddress> bridges;
};
hostAddressLists interfaceAddressLists(const std::string& procNet = "/proc/net");

// Byte-wise order by interface name, then address text.
void sortHostAddresses(std::vector<hostAddress>& list);

// ---- proc fallback ----

struct procAddress {
  std::string iface;
  std::string ip;
  bool operator==(const procAddress&) const = default;
};

struct procRoute {
  std::string iface;
  std::array<unsigned char, 4> destination{};  // as written in the file, not masked
  std::array<unsigned char, 4> mask{};
  bool operator==(const procRoute&) const = default;
};

std::vector<hostAddress> procInterfaceAddresses(const std::vector<procAddress>& list, bool bridges,
                                                const std::string& source);
// The addresses of root/if_inet6, then the local IPv4 addresses of root/fib_trie, each tied
// to the interface of its longest route in root/route. A missing file has no lines.
std::vector<procAddress> procAddresses(const std::string& root);
// The texts of those files: if_inet6's addresses; route's routes with a contiguous non-zero
// mask; fib_trie's "host LOCAL" addresses, each once. Reading stops at a line over 64 KiB.
std::vector<procAddress> parseIfInet6(std::string_view text);
std::vector<procRoute> parseIPv4Routes(std::string_view text);
std::vector<std::string> parseFibTrieLocal(std::string_view text);

// Leading one bits of a contiguous mask; 0 for a non-contiguous one.
int maskPrefixLength(const std::array<unsigned char, 4>& mask);

// ---- route probe and public lookup ----

// Local IPv4 address of a UDP socket connected to 1.1.1.1:53 (nothing is sent), through
// validIP; "" on any failure. At most 1 s.
std::string routeIP();

// GET url (2 s overall, redirects followed, certificate verified, proxies from the
// environment); validIP of the first 128 bytes of a 200 answer, else "". Ends at once when
// ctx ends.
awaitable<std::string> publicIPFromURL(const context& ctx, const std::string& url);

// The public-IP cache shared by all requests: 5 min for an address, 30 s for "", one
// lookup in flight at a time.
class ipDetector {
 public:
  using lookupFn = std::function<awaitable<std::string>(const context&, const std::string&)>;
  using clockFn = std::function<steadyClock::time_point()>;

  ipDetector();
  // For tests: another lookup and clock.
  explicit ipDetector(lookupFn lookup, clockFn clock = {});

  // The cached or freshly looked-up address, or "". (The name `public` is reserved.)
  awaitable<std::string> publicIP(const context& ctx, const std::string& url);

 private:
  lookupFn lookup_;
  clockFn clock_;
  singleFlight<std::string> flight_;  // guards the two below
  std::string publicIP_;
  steadyClock::time_point expires_{};
};

// Adds candidate to list (or folds it into the entry with the same address).
void mergeHostAddress(std::vector<hostAddress>& list, std::map<std::string, std::size_t>& index,
                      const hostAddress& candidate);

struct addressDetection {
  std::vector<hostAddress> addresses;
  std::string publicIP;
  std::string publicIPSource;
};

// The evidence of one detection run, gathered; combineAddresses is the pure merge.
struct addressEvidence {
  std::vector<hostAddress> local;
  std::string routeAddress;
  std::string lookedUp;
  std::string advertise;  // AdvertiseIP as configured
  std::vector<hostAddress> bridges;
};
addressDetection combineAddresses(const addressEvidence& e);

awaitable<addressDetection> detectedAddresses(const context& ctx, ipDetector& d, const config& cfg);

}  // namespace tidewharf
