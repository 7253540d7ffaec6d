#pragma once
// The HTTP model every handler is written against (HTTP/1.1 and HTTP/2 both feed it), the
// router, Bearer authentication and the server itself (listener, TLS, limits, shutdown).
#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.hpp"
#include "error.hpp"

namespace tidewharf {

// Header fields in insertion order; names compare without regard to ASCII case.
class headerMap {
 public:
  using field = std::pair<std::string, std::string>;

  // The first value of name.
  std::optional<std::string_view> get(std::string_view name) const;
  // Replaces every value of name by one.
  void set(std::string name, std::string value);
  // Appends a value (requests keep repeated fields).
  void add(std::string name, std::string value);
  void remove(std::string_view name);
  bool has(std::string_view name) const { return get(name).has_value(); }

  std::vector<field>::const_iterator begin() const { return fields_.begin(); }
  std::vector<field>::const_iterator end() const { return fields_.end(); }
  std::size_t size() const { return fields_.size(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<field> fields_;
};

struct request {
  std::string method;
  std::string target;  // as received: the path as sent, then "?query" when there is one
  std::string path;    // percent-decoded path used for routing
  std::string query;   // raw query after '?', without it
  headerMap header;
  std::string body;
  bool tls = false;           // the connection is HTTPS
  std::string remoteAddress;  // "ip:port" of the peer
  context ctx = context::background();  // ends when the client goes away

  // First value of the query parameter key, like Go's URL.Query().Get, but absent when the
  // key is missing.
  std::optional<std::string> queryValue(std::string_view key) const;
};

struct response {
  int status = 200;
  headerMap header;
  std::string body;
  // An answer written as it is sent, for one too large to hold whole: body is its first part,
  // and each call appends the next part to its argument, false once the answer is complete.
  // It goes out without Content-Length (HTTP/1.1: chunked), as the connection takes it.
  std::function<bool(std::string&)> stream;
};

using handlerFn = std::function<awaitable<void>(request&, response&)>;

// The plain-text error response: drops Content-Length, sets Content-Type
// "text/plain; charset=utf-8" and X-Content-Type-Options "nosniff", body message + "\n".
void plainError(response& w, int status, std::string_view message);

// Constant-time comparison over equal lengths; an empty expected token never matches.
bool tokenOK(std::string_view presented, std::string_view expected);

// Bearer authentication; on false the 401 "unauthorized" response is already written.
bool requireToken(response& w, const request& r, std::string_view expected);

// ---- pure helpers (HTTP text rules) ----

// Go's CanonicalHeaderKey: "x-tidewharf-agent" -> "X-Tidewharf-Agent"; names with bytes
// that are not token characters are returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The canonical form of a request path: Go's path.Clean with a leading "/" added and a
// trailing slash kept.
std::string canonicalPath(std::string_view path);

// Percent-decoding of a request path; nullopt for a malformed escape.
std::optional<std::string> unescapePath(std::string_view raw);

// Percent-encoding of a path for a Location header (Go's URL path escaping).
std::string escapePath(std::string_view path);

// Go's url.ParseQuery followed by Get: the first value of key; malformed pairs are skipped.
std::optional<std::string> queryFirstValue(std::string_view rawQuery, std::string_view key);

// The standard reason phrase ("Not Found"); empty for unknown codes.
std::string_view statusText(int status);

// Splits "host:port" like Go's net.SplitHostPort; the error text is Go's reason
// ("missing port in address").
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view address);

// An address to listen on: splitHostPort, and a port of decimal digits up to 65535 ("invalid
// port", as Go's listeners say). The system's lookup would keep the low 16 bits of a larger
// number, and the panel would be told a port nobody listens on.
Result<std::pair<std::string, std::string>> listenAddress(std::string_view address);

// Exact-path routes; unclean paths get a 301 to the canonical path (query kept), unknown
// ones a 404 "404 page not found".
class router {
 public:
  // answersAtOnce: the handler never waits (no engine call, no timer), so the server need
  // not watch the client or a deadline while it runs.
  void handle(std::string path, handlerFn h, bool answersAtOnce = false);
  // Routes one request; the handler's exceptions are left to the caller.
  awaitable<void> serve(request& r, response& w) const;
  // True when the answer to r is ready without waiting: a redirect, a 404 or a route
  // registered as answering at once.
  bool answersAtOnce(const request& r) const;

 private:
  struct route {
    handlerFn handler;
    bool atOnce = false;
  };
  std::map<std::string, route, std::less<>> routes_;
};

// ---- the server ----

struct serverLimits {
  std::chrono::milliseconds readHeaderTimeout{3000};
  std::chrono::milliseconds readTimeout{5000};
  std::chrono::milliseconds writeTimeout{12000};  // counted from the end of the headers
  std::chrono::milliseconds idleTimeout{30000};
  std::size_t maxHeaderBytes = 16384 + 4096;
  std::size_t maxBodyBytes = 1 << 20;
  std::chrono::milliseconds shutdownGrace{5000};
  std::uint32_t maxConcurrentStreams = 100;  // HTTP/2
  // HTTP/2: what a peer may send on one stream before the server has taken it (bodies are
  // counted and dropped, which reopens the window).
  std::uint32_t streamWindow = 16384;
  // HTTP/2: answer bytes one connection may hold while the peer's window is shut; a further
  // answer is reset instead of queued.
  std::size_t maxWaitingAnswerBytes = 4 << 20;
  // HTTP/2: decoded header bytes one connection may send per second before it is closed.
  std::size_t headerBytesPerSecond = 8 << 20;
  // Open connections, whole server: 0 takes the smaller of 4,096 and the descriptor limit less
  // a reserve (the engine's connections, proc and key files, the workers' own descriptors).
  std::size_t maxConnections = 0;
  // Open connections of one client address (an IPv6 client by its /64): 0 takes half the above.
  std::size_t maxConnectionsPerClient = 0;
  // Worker threads: 0 takes 2, or the CPU count if larger.
  unsigned workers = 0;
};

struct tlsFiles {
  std::string certFile;
  std::string keyFile;
};

class server {
 public:
  explicit server(router routes, serverLimits limits = {});
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // The executor of the first worker's io_context (for signal sets and the like).
  asio::any_io_executor executor();

  // Opens the listening socket (and loads the TLS pair when tls is given). Errors are
  // returned as the listener reported them ("listen tcp HOST:PORT: bind: address already
  // in use", "open CERT: no such file or directory").
  Result<void> listen(const std::string& host, const std::string& port, std::optional<tlsFiles> tls);
  // The bound port, once listening.
  std::uint16_t port() const;

  // Serves on the worker threads (one io_context each; this thread is the first) until
  // shutdown() has finished its graceful stop.
  void run();

  // Stops accepting at once, closes idle connections and lets requests in progress finish
  // until the grace period ends. Safe from any thread; later calls do nothing.
  void shutdown();

  struct impl;

 private:
  std::shared_ptr<impl> impl_;
};

}  // namespace tidewharf
