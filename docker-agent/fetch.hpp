#pragma once
// Outbound HTTP GET as a default Go client makes it: http and https only, the peer verified
// against the system trust store (SSL_CERT_FILE and SSL_CERT_DIR honoured), redirects
// followed, proxies from the environment. Beast over Asio's OpenSSL stream, URLs parsed and
// resolved with Boost.URL; every step is async and ends when the caller's context does.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "context.hpp"
#include "error.hpp"

namespace tidewharf {

// Proxy settings as the environment gives them; each is the upper-case variable, else the
// lower-case one when the first is unset or empty.
struct proxyEnvironment {
  std::string httpProxy;   // HTTP_PROXY, http_proxy: for http URLs
  std::string httpsProxy;  // HTTPS_PROXY, https_proxy: for https URLs (CONNECT tunnel)
  std::string noProxy;     // NO_PROXY, no_proxy
  // REQUEST_METHOD is set: under CGI, HTTP_PROXY may come from a client's "Proxy:" header.
  bool cgi = false;

  static proxyEnvironment fromProcess();
};

// An HTTP proxy to go through.
struct proxyEndpoint {
  std::string host;           // name or address, without brackets
  std::string port;           // "80" when the setting names none
  std::string authorization;  // "Basic ..." from the setting's user and password, or ""
  bool operator==(const proxyEndpoint&) const = default;
};

// Whether a request to host:port goes through a proxy under this NO_PROXY list: never for
// "localhost" or a loopback address; not for "*", nor for an entry that names the host (or
// a parent domain, with or without a leading "." or "*."), its address or a CIDR range
// holding it, each optionally with a port that must then match.
bool useProxy(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a request (scheme "http" or "https", host without brackets, port), nullopt
// for a direct connection, or an error when the proxy setting names one that cannot be
// used (a scheme other than http, HTTP_PROXY under CGI). A setting without a scheme is taken
// as http://; one that does not parse even so is ignored.
Result<std::optional<proxyEndpoint>> proxyFor(const proxyEnvironment& env, std::string_view scheme,
                                              std::string_view host, std::string_view port);

// "Basic " and the Base64 of user:password.
std::string basicAuthorization(std::string_view user, std::string_view password);

struct getLimits {
  steadyClock::duration timeout;  // everything: connections, redirects, the body
  std::size_t bodyLimit = 0;      // bytes of a 200 answer's body read at most
  int maxRedirects = 10;          // one more fails the request
};

struct getResponse {
  unsigned status = 0;
  std::string body;  // read for status 200 only: its first bodyLimit bytes
};

// GET url with no header beyond Host (and Authorization / Proxy-Authorization from user
// information in the URLs). Redirects 301, 302, 303, 307 and 308 with a Location are
// followed, except from https to http (an error); any other status ends the request unread.
awaitable<Result<getResponse>> httpGet(context ctx, std::string url, getLimits limits);

}  // namespace tidewharf
