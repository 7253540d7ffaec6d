// Which proxy an outbound request takes, by the rules a default Go client applies to
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY. Pure apart from reading the environment.
#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cstdlib>
#include <vector>

#include "fetch.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

namespace urls = boost::urls;
using v6 = asio::ip::address_v6;

std::string envAny(const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (const char* v = std::getenv(name); v && *v) return v;
  return "";
}

// An address as 16 bytes (IPv4 in its IPv4-mapped form), and whether it is IPv4.
struct address {
  // An IPv4 address fills bytes 12 to 15, after ten zero bytes and two of 0xff, so both families
  // share one layout.
  v6::bytes_type bytes;
  bool v4 = false;
};

std::optional<address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  if (a.is_v4()) return address{asio::ip::make_address_v6(asio::ip::v4_mapped, a.to_v4()).to_bytes(), true};
  // Zones ("fe80::1%eth0") are no address to match against.
  if (a.to_v6().scope_id() != 0) return std::nullopt;
  v6 six = a.to_v6();
  if (six.is_v4_mapped()) return address{six.to_bytes(), true};
  return address{six.to_bytes(), false};
}

bool isLoopback(const address& a) {
  if (a.v4) return a.bytes[12] == 127;
  return v6(a.bytes).is_loopback();
}

// "address/bits": the range holding a, in the same family.
bool inRange(std::string_view cidr, const address& a) {
  // Relies on isCIDR having accepted the text: the slash is there and the digits are few enough
  // for an int.
  auto slash = cidr.find('/');
  auto net = parseAddress(cidr.substr(0, slash));
  if (!net || net->v4 != a.v4) return false;
  std::string_view bitsText = cidr.substr(slash + 1);
  int bits = 0;
  for (char c : bitsText) bits = bits * 10 + (c - '0');
  if (net->v4) bits += 96;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((net->bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

bool isCIDR(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos || !parseAddress(text.substr(0, slash))) return false;
  std::string_view bits = text.substr(slash + 1);
  // Three digits reach 128 and keep n below 1000, so the sum cannot overflow.
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= (parseAddress(text.substr(0, slash))->v4 ? 32 : 128);
}

// "host:port" or "[host]:port" split; false when the text has no port part.
bool splitHostPort(std::string_view text, std::string_view& host, std::string_view& port) {
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    return true;
  }
  auto colon = text.find(':');
  // A second colon means a bare IPv6 address such as ::1, where no colon marks a port.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return false;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  return true;
}

// The setting as a URL; a value without a scheme (or that does not parse) is tried again
// with "http://" in front.
std::optional<urls::url> parseProxy(const std::string& setting) {
  auto u = urls::parse_uri(setting);
  // "proxy.local:3128" parses as scheme "proxy.local" with path "3128", so success alone is not
  // enough; without an authority it goes to the second try and yields the host and port.
  if (u && !u->scheme().empty() && u->has_authority() && !u->encoded_host().empty()) return urls::url(*u);
  const std::string withScheme = "http://" + setting;
  auto again = urls::parse_uri(withScheme);
  if (again && !again->encoded_host().empty()) return urls::url(*again);
  return std::nullopt;
}

}  // namespace

std::string basicAuthorization(std::string_view user, std::string_view password) {
  std::string plain = std::string(user) + ":" + std::string(password);
  // Base64 turns each 3 bytes, rounded up, into 4 characters, and EVP_EncodeBlock also writes a
  // closing NUL. "a:b" needs 4 + 1 = 5 bytes; the resize to n = 4 drops the NUL again.
  std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

proxyEnvironment proxyEnvironment::fromProcess() {
  proxyEnvironment e;
  e.httpProxy = envAny("HTTP_PROXY", "http_proxy");
  e.httpsProxy = envAny("HTTPS_PROXY", "https_proxy");
  e.noProxy = envAny("NO_PROXY", "no_proxy");
  // Being set is enough here, even to an empty value, unlike the proxy variables.
  e.cgi = std::getenv("REQUEST_METHOD") != nullptr;
  return e;
}

bool useProxy(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  std::string host = asciiLower(trimSpace(hostIn));
  if (host == "localhost") return false;
  auto ip = parseAddress(host);
  if (ip && isLoopback(*ip)) return false;
  while (!noProxy.empty()) {
    auto comma = noProxy.find(',');
    std::string entry = asciiLower(trimSpace(noProxy.substr(0, comma)));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return false;
    if (isCIDR(entry)) {
      // A host name is not resolved to test it against a range, so a range entry can only match a
      // host given as an address.
      if (ip && inRange(entry, *ip)) return false;
      continue;
    }
    std::string_view name = entry, entryPort;
    if (splitHostPort(entry, name, entryPort)) {
      if (name.empty()) continue;  // a port alone names nothing
    } else {
      name = entry;
      entryPort = {};
      // parseAddress takes no brackets, so "[::1]" is stripped to "::1". The size test leaves "[]"
      // alone, which keeps name non-empty for suffix.front() below.
      if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    }
    bool portMatches = entryPort.empty() || entryPort == port;
    if (auto entryIP = parseAddress(name)) {
      if (ip && entryIP->bytes == ip->bytes && portMatches) return false;
      continue;
    }
    // "example.com" matches itself and its subdomains; ".example.com" and "*.example.com"
    // only the subdomains. Names match names only, never an address's text.
    if (ip) continue;
    std::string suffix(name);
    bool matchesItself = false;
    if (suffix.starts_with("*.")) suffix.erase(0, 1);
    if (suffix.front() != '.') {
      matchesItself = true;
      // The added dot holds the match to a label boundary: "example.com" becomes ".example.com",
      // which ends "api.example.com" but not "notexample.com". The bare name is then compared
      // without the dot.
      suffix.insert(suffix.begin(), '.');
    }
    if ((host.ends_with(suffix) || (matchesItself && host == std::string_view(suffix).substr(1))) && portMatches)
      return false;
  }
  return true;
}

Result<std::optional<proxyEndpoint>> proxyFor(const proxyEnvironment& env, std::string_view scheme,
                                              std::string_view host, std::string_view port) {
  std::optional<urls::url> proxy;
  if (scheme == "https") {
    if (!env.httpsProxy.empty()) proxy = parseProxy(env.httpsProxy);
  } else if (scheme == "http") {
    if (!env.httpProxy.empty()) proxy = parseProxy(env.httpProxy);
    // Comes before the noProxy test, so under CGI an http request fails with a usable setting even
    // when its host is excluded.
    if (proxy && env.cgi) return fail("refusing to use HTTP_PROXY value in CGI environment");
  }
  if (!proxy || !useProxy(env.noProxy, host, port)) return std::optional<proxyEndpoint>();
  std::string proxyScheme = asciiLower(proxy->scheme());
  // Checked only once the proxy is needed, so an unsupported scheme does not fail hosts that
  // connect directly.
  if (proxyScheme != "http") return fail("proxy: unsupported scheme \"" + proxyScheme + "\"");
  proxyEndpoint out;
  out.host = asciiLower(proxy->host_address());
  out.port = proxy->has_port() && !proxy->port().empty() ? std::string(proxy->port()) : "80";
  if (proxy->has_userinfo()) out.authorization = basicAuthorization(proxy->user(), proxy->password());
  return std::optional<proxyEndpoint>(std::move(out));
}

}  // namespace tidewharf
