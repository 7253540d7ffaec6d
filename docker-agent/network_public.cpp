// Route probe, public lookup and its cache, and the merge of all address evidence.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "fetch.hpp"
#include "files.hpp"
#include "network.hpp"

namespace tidewharf {

// ---- route probe ----

std::string routeIP() {
  // Connecting a UDP socket only picks the route and the local address; nothing is sent,
  // and the call does not wait on the network (non-blocking, well inside the 1 s limit).
  uniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Failure at any step gives "" and not an error, so a host with no IPv4 route merely lacks this
  // evidence.
  if (!socket) return "";
  int fd = socket.get();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(53);
  to.sin_addr.s_addr = htonl(0x01010101);  // 1.1.1.1
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return "";
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return "";
  if (local.ss_family != AF_INET) return "";
  std::array<unsigned char, 4> b;
  std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(&local)->sin_addr, 4);
  return validIP(ipAddress::fromIPv4(b).canonical());
}

// ---- public lookup ----

namespace {

// Ample for a bare address, since the longest IPv6 text form is 45 characters.
constexpr std::size_t bodyLimit = 128;
constexpr auto lookupTimeout = std::chrono::seconds(2);

// Takes its arguments by value: the caller's need not outlive the call.
awaitable<std::string> lookup(context ctx, std::string url) {
  if (url.empty()) co_return "";
  auto answer = co_await httpGet(std::move(ctx), std::move(url), getLimits{lookupTimeout, bodyLimit, 10});
  // Nothing but an exact 200 counts: a 204 or an error page is dropped before its body can be
  // taken for an address.
  if (!answer || answer->status != 200) co_return "";
  co_return validIP(answer->body);
}

}  // namespace

// Not a coroutine itself: as one it would keep mere references in its frame, whereas lookup copies
// both arguments before this returns.
awaitable<std::string> publicIPFromURL(const context& ctx, const std::string& url) { return lookup(ctx, url); }

// ---- the public-IP cache ----

ipDetector::ipDetector() : ipDetector(lookupFn{}) {}

ipDetector::ipDetector(lookupFn lookup, clockFn clock) : lookup_(std::move(lookup)), clock_(std::move(clock)) {
  if (!lookup_) lookup_ = [](const context& ctx, const std::string& url) { return publicIPFromURL(ctx, url); };
  if (!clock_) clock_ = [] { return steadyClock::now(); };
}

// One answer is cached with no record of its url, so until it expires a call with another url gets
// it too. ctx and url are held by reference across the await and must live until it completes.
awaitable<std::string> ipDetector::publicIP(const context& ctx, const std::string& url) {
  if (url.empty()) co_return "";
  auto lookup = [this]() -> std::optional<std::string> {
    // An empty publicIP_ is a hit as well, which keeps a failed lookup from being repeated at
    // once; nullopt means a miss.
    if (clock_() < expires_) return publicIP_;
    return std::nullopt;
  };
  auto fetch = [&]() { return lookup_(ctx, url); };
  auto keep = [&](const std::string& result) {
    if (ctx.done()) return;  // a lookup cut short says nothing about the address
    publicIP_ = result;
    // Time runs from the answer, not the request: an address holds for 5 minutes, a failure for 30
    // seconds, and a failure replaces an earlier good address.
    expires_ = clock_() + (result.empty() ? std::chrono::duration_cast<steadyClock::duration>(std::chrono::seconds(30))
                                          : std::chrono::duration_cast<steadyClock::duration>(std::chrono::minutes(5)));
  };
  auto op = flight_.get(ctx, lookup, fetch, keep);
  co_return (co_await std::move(op)).value_or("");
}

// ---- merging ----

void mergeHostAddress(std::vector<hostAddress>& list, std::map<std::string, std::size_t>& index,
                      const hostAddress& candidate) {
  std::string ip = validIP(candidate.IP);
  if (ip.empty()) return;
  std::string scope = candidate.Scope.empty() ? ipScope(*parseIP(ip)) : candidate.Scope;
  // A repeat adds what is missing: the first non-empty Interface and the first Scope stay, while
  // sources join up, so "route" followed by "public_api" becomes "route,public_api".
  if (auto it = index.find(ip); it != index.end()) {
    hostAddress& e = list[it->second];
    if (!candidate.Interface.empty() && e.Interface.empty()) e.Interface = candidate.Interface;
    if (!candidate.Source.empty() && e.Source.find(candidate.Source) == std::string::npos)
      e.Source = e.Source.empty() ? candidate.Source : e.Source + "," + candidate.Source;
    return;
  }
  // The size before the push is the position the new entry takes; read after it, the index would
  // point one too far.
  index.emplace(ip, list.size());
  list.push_back(hostAddress{ip, candidate.Source, candidate.Interface, scope});
}

addressDetection combineAddresses(const addressEvidence& e) {
  constexpr std::size_t bridgeLimit = 48;
  addressDetection out;
  out.addresses.reserve(8);
  std::map<std::string, std::size_t> index;
  for (const auto& a : e.local) mergeHostAddress(out.addresses, index, a);
  std::string route = validIP(e.routeAddress);
  if (!route.empty()) mergeHostAddress(out.addresses, index, hostAddress{route, "route", "", ""});
  std::string lookedUp = validIP(e.lookedUp);
  if (!lookedUp.empty()) mergeHostAddress(out.addresses, index, hostAddress{lookedUp, "public_api", "", ""});
  std::string override = validIP(e.advertise);
  if (!override.empty()) mergeHostAddress(out.addresses, index, hostAddress{override, "override", "", ""});
  for (const auto& a : e.bridges) {
    // The limit is on the whole list, not on bridges: with 40 addresses already in, 8 new bridge
    // addresses fit. The evidence merged earlier is not cut.
    if (out.addresses.size() >= bridgeLimit) break;
    mergeHostAddress(out.addresses, index, a);
  }
  if (!override.empty()) {
    out.publicIP = override;
    out.publicIPSource = "override";
  } else if (!route.empty()) {
    out.publicIP = route;
    out.publicIPSource = "route";
  } else if (!lookedUp.empty()) {
    out.publicIP = lookedUp;
    out.publicIPSource = "public_api";
  } else if (!out.addresses.empty()) {
    // Local addresses were merged first, so the front is a local one if any was valid, otherwise a
    // bridge address.
    out.publicIP = out.addresses.front().IP;
    out.publicIPSource = out.addresses.front().Source;
  } else {
    out.publicIPSource = "unavailable";
  }
  return out;
}

// cfg is read again after the await, so it must outlive the whole operation, as must ctx and d.
awaitable<addressDetection> detectedAddresses(const context& ctx, ipDetector& d, const config& cfg) {
  addressEvidence e;
  auto lists = interfaceAddressLists();  // both lists from one reading of the kernel's tables
  e.local = std::move(lists.local);
  e.bridges = std::move(lists.bridges);
  e.routeAddress = routeIP();
  e.lookedUp = co_await d.publicIP(ctx, cfg.PublicIPURL);
  e.advertise = cfg.AdvertiseIP;
  co_return combineAddresses(e);
}

}  // namespace tidewharf
