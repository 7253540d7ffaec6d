// Outbound HTTP GET: one connection per hop (direct, through an HTTP proxy, or through its
// CONNECT tunnel), TLS verified against the system trust store, redirects resolved with
// Boost.URL. Nothing blocks a thread: name resolution runs on Asio's resolver and is only
// waited for, so the caller's context ends the request at once.
#include <malloc.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <vector>

#include "fetch.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

namespace http = boost::beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr std::size_t headerLimit = 64 * 1024;
constexpr int maxInformational = 5;

// One hop's URL, taken apart for the request.
struct hop {
  bool https = false;
  std::string host;           // name or address, no brackets: for connecting, SNI and verification
  std::string port;           // as written, else the scheme's
  std::string hostHeader;     // host and port as written in the URL
  std::string target;         // origin form: path and query
  std::string authorization;  // "Basic ..." from the URL's user information, or ""
};

Result<hop> hopOf(const urls::url_view& u) {
  hop h;
  std::string scheme = asciiLower(u.scheme());
  if (scheme != "http" && scheme != "https") return fail("unsupported protocol scheme \"" + scheme + "\"");
  h.https = scheme == "https";
  if (!u.has_authority() || u.encoded_host().empty()) return fail("no Host in request URL");
  if (u.host_type() == urls::host_type::ipvfuture) return fail("unsupported host");
  h.host = asciiLower(u.host_address());
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return fail("invalid port \"" + std::string(u.port()) + "\"");
    h.port = std::string(u.port());
  } else {
    h.port = h.https ? "443" : "80";
  }
  h.hostHeader = std::string(u.encoded_host_and_port());
  if (!h.hostHeader.empty() && h.hostHeader.back() == ':') h.hostHeader.pop_back();
  h.target = std::string(u.encoded_path());
  if (h.target.empty()) h.target = "/";
  if (u.has_query()) h.target += "?" + std::string(u.encoded_query());
  if (u.has_userinfo()) h.authorization = basicAuthorization(u.user(), u.password());
  return h;
}

bool isRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool isAddress(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// The client TLS context of one request: TLS 1.2 at least, the peer verified against
// OpenSSL's default locations (which read SSL_CERT_FILE and SSL_CERT_DIR), no
// renegotiation. Made per request so that the trust store is not kept in memory between
// lookups minutes apart.
Result<std::unique_ptr<ssl::context>> clientContext() {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX* h = c->native_handle();
  if (SSL_CTX_set_min_proto_version(h, TLS1_2_VERSION) != 1) return fail("tls: minimum version");
  SSL_CTX_set_options(h, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(h, SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(h) != 1) return fail("tls: system trust store");
  return c;
}

// One exchange on a connected stream: the request, then the answer's header (after any
// 1xx informational answers), then up to limit bytes of a 200 answer's body.
struct answer {
  unsigned status = 0;
  std::string location;
  std::string body;
};

template <class Stream>
awaitable<Result<answer>> exchange(Stream& s, boost::beast::flat_buffer& buffer,
                                   const http::request<http::empty_body>& req, std::size_t limit) {
  auto [wec, wn] = co_await http::async_write(s, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::unexpected(ioError("write", wec));
  for (int informational = 0;;) {
    http::response_parser<http::buffer_body> p;
    p.header_limit(headerLimit);
    p.body_limit(boost::none);  // only limit bytes are read, whatever the length
    auto [rec, rn] = co_await http::async_read_header(s, buffer, p, asio::as_tuple(asio::use_awaitable));
    (void)rn;
    if (rec) co_return std::unexpected(ioError("read", rec));
    answer a;
    a.status = p.get().result_int();
    if (a.status >= 100 && a.status < 200 && a.status != 101) {
      if (++informational > maxInformational) co_return fail("too many 1xx informational responses");
      continue;
    }
    if (isRedirect(a.status)) {
      a.location = p.get()[http::field::location];
      co_return a;
    }
    if (a.status != 200) co_return a;
    std::array<char, 512> chunk;
    while (!p.is_done() && a.body.size() < limit) {
      auto& body = p.get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      auto [ec, n] = co_await http::async_read_some(s, buffer, p, asio::as_tuple(asio::use_awaitable));
      (void)n;
      std::size_t got = chunk.size() - body.size;
      a.body.append(chunk.data(), std::min(got, limit - a.body.size()));
      if (ec == http::error::need_buffer) continue;
      if (ec == ssl::error::stream_truncated) {
        // A peer that closes without close_notify ends a body that runs to the end of the
        // connection; a body of known length cut short stays an error.
        error_code eof;
        p.put_eof(eof);
        if (!eof) break;
      }
      if (ec) co_return std::unexpected(ioError("read body", ec));
    }
    co_return a;
  }
}

// The addresses of host:port: an address is taken as it is, a name is resolved by Asio's
// resolver, whose answer is waited for without holding the caller (the resolver's thread
// finishes a lookup that is no longer wanted on its own).
awaitable<Result<std::vector<tcp::endpoint>>> endpointsOf(const std::string& host, const std::string& port) {
  auto ex = co_await asio::this_coro::executor;
  error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    unsigned long n = 0;
    for (char c : port) n = c >= '0' && c <= '9' && n <= 65535 ? n * 10 + static_cast<unsigned long>(c - '0') : 65536;
    if (port.empty() || n > 65535) co_return fail("dial tcp: invalid port \"" + port + "\"");
    co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, static_cast<unsigned short>(n))};
  }
  struct resolving {
    explicit resolving(asio::any_io_executor ex) : resolver(std::move(ex)) {}
    tcp::resolver resolver;
    broadcast done;
    error_code ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto r = std::make_shared<resolving>(ex);
  r->resolver.async_resolve(host, port, [r](error_code rec, tcp::resolver::results_type results) {
    r->ec = rec;
    for (const auto& e : results) r->endpoints.push_back(e.endpoint());
    r->done.fire();
  });
  co_await r->done.wait();
  if (!r->done.fired()) co_return fail("lookup " + host + ": operation was canceled", errorKind::cancelled);
  if (r->ec) co_return std::unexpected(ioError("lookup " + host, r->ec));
  if (r->endpoints.empty()) co_return fail("lookup " + host + ": no such host");
  co_return std::move(r->endpoints);
}

awaitable<Result<tcp::socket>> dial(const std::string& host, const std::string& port) {
  auto eps = co_await endpointsOf(host, port);
  if (!eps) co_return std::unexpected(eps.error());
  tcp::socket sock(co_await asio::this_coro::executor);
  auto [ec, ep] = co_await asio::async_connect(sock, *eps, asio::as_tuple(asio::use_awaitable));
  (void)ep;
  if (ec) co_return std::unexpected(ioError("dial tcp " + host + ":" + port, ec));
  co_return std::move(sock);
}

// CONNECT host:port through the proxy; the socket is then a tunnel to the origin.
awaitable<Result<void>> tunnel(tcp::socket& sock, boost::beast::flat_buffer& buffer, const hop& h,
                               const proxyEndpoint& proxy) {
  std::string authority = h.host.find(':') != std::string::npos ? "[" + h.host + "]:" + h.port : h.host + ":" + h.port;
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
  auto [wec, wn] = co_await http::async_write(sock, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::unexpected(ioError("proxy write", wec));
  http::response_parser<http::empty_body> p;
  p.header_limit(headerLimit);
  p.skip(true);  // an answer to CONNECT has no body: the tunnel follows the header
  auto [rec, rn] = co_await http::async_read_header(sock, buffer, p, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return std::unexpected(ioError("proxy read", rec));
  if (p.get().result_int() != 200) co_return fail("proxy refused CONNECT: " + std::to_string(p.get().result_int()));
  if (buffer.size() != 0) co_return fail("proxy sent data before the tunnel was used");
  co_return Result<void>{};
}

awaitable<Result<answer>> oneHop(const hop& h, const std::optional<proxyEndpoint>& proxy, ssl::context* tls,
                                 std::size_t limit) {
  try {
    const std::string& host = proxy ? proxy->host : h.host;
    const std::string& port = proxy ? proxy->port : h.port;
    auto sock = co_await dial(host, port);
    if (!sock) co_return std::unexpected(sock.error());
    boost::beast::flat_buffer buffer;
    http::request<http::empty_body> req{http::verb::get, h.target, 11};
    req.set(http::field::host, h.hostHeader);
    if (!h.authorization.empty()) req.set(http::field::authorization, h.authorization);
    if (!h.https) {
      if (proxy) {
        // Absolute form to the proxy.
        req.target("http://" + h.hostHeader + h.target);
        if (!proxy->authorization.empty()) req.set(http::field::proxy_authorization, proxy->authorization);
      }
      co_return co_await exchange(*sock, buffer, req, limit);
    }
    if (proxy) {
      auto t = co_await tunnel(*sock, buffer, h, *proxy);
      if (!t) co_return std::unexpected(t.error());
    }
    ssl::stream<tcp::socket> stream(std::move(*sock), *tls);
    SSL* s = stream.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(s);
    if (isAddress(h.host)) {
      // No SNI for an address; the certificate must name it as an IP address.
      if (X509_VERIFY_PARAM_set1_ip_asc(param, h.host.c_str()) != 1) co_return fail("tls: bad address");
    } else {
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (X509_VERIFY_PARAM_set1_host(param, h.host.c_str(), h.host.size()) != 1 ||
          SSL_set_tlsext_host_name(s, h.host.c_str()) != 1)
        co_return fail("tls: bad server name");
    }
    auto [hec] = co_await stream.async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    if (hec) co_return std::unexpected(ioError("tls", hec));
    co_return co_await exchange(stream, buffer, req, limit);
  } catch (const std::exception& e) {
    // Cancellation of the request surfaces here.
    co_return fail(e.what(), errorKind::cancelled);
  }
}

awaitable<Result<getResponse>> follow(std::string url, getLimits limits) {
  auto parsed = urls::parse_uri(url);
  if (!parsed) co_return fail("parse \"" + url + "\": " + parsed.error().message());
  urls::url current(*parsed);
  proxyEnvironment env = proxyEnvironment::fromProcess();
  std::unique_ptr<ssl::context> tls;
  for (int redirects = 0;;) {
    auto h = hopOf(current);
    if (!h) co_return std::unexpected(h.error());
    auto proxy = proxyFor(env, h->https ? "https" : "http", h->host, h->port);
    if (!proxy) co_return std::unexpected(proxy.error());
    if (h->https && !tls) {
      auto c = clientContext();
      if (!c) co_return std::unexpected(c.error());
      tls = std::move(*c);
    }
    auto a = co_await oneHop(*h, *proxy, tls.get(), limits.bodyLimit);
    if (!a) co_return std::unexpected(a.error());
    if (!isRedirect(a->status) || a->location.empty()) co_return getResponse{a->status, std::move(a->body)};
    if (++redirects > limits.maxRedirects)
      co_return fail("stopped after " + std::to_string(limits.maxRedirects) + " redirects");
    auto ref = urls::parse_uri_reference(a->location);
    if (!ref) co_return fail("failed to parse Location header \"" + a->location + "\"");
    urls::url next;
    if (auto r = urls::resolve(current, *ref, next); !r) co_return fail("bad Location \"" + a->location + "\"");
    // Whoever sits on an unencrypted hop would choose the answer: once on https, stay there.
    if (h->https && asciiLower(next.scheme()) == "http")
      co_return fail("refusing redirect from https to http \"" + a->location + "\"");
    current = std::move(next);
  }
}

}  // namespace

awaitable<Result<getResponse>> httpGet(context ctx, std::string url, getLimits limits) {
  auto call = ctx.withTimeout(limits.timeout);
  auto r = co_await runWith(call, follow(std::move(url), limits));
  // The trust store parsed for this request (a megabyte on a Debian host) is free again: give
  // its pages back rather than keep them until the next burst of connections.
  ::malloc_trim(0);
  co_return r;
}

}  // namespace tidewharf
