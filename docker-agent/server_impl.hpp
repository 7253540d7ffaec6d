#pragma once
// Inside the server: shared state, and the protocol drivers that feed the router.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "server.hpp"

namespace tidewharf {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using tlsStream = beast::ssl_stream<beast::tcp_stream>;

struct http1Connection;

struct server::impl {
  router routes;
  serverLimits limits;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::ssl::context> tls;
  std::uint16_t boundPort = 0;

  broadcast stopping;              // fired when a graceful stop begins
  std::atomic<int> connections{0};  // open connections
  std::atomic<int> connectionPeak{0};  // most open at once since memory was last given back
  std::atomic<bool> shutdownStarted{false};
  std::atomic<bool> cutAtDeadline{false};

  // HTTP/1.1 connections, so that a graceful stop can close the idle ones at once.
  std::mutex http1Mutex;
  std::unordered_set<http1Connection*> http1Open;

  impl(router r, serverLimits l) : routes(std::move(r)), limits(l) {}
};

// Counts an open connection (and its task) for the graceful stop.
class connectionScope {
 public:
  explicit connectionScope(server::impl& s);
  ~connectionScope();
  connectionScope(const connectionScope&) = delete;
  connectionScope& operator=(const connectionScope&) = delete;

 private:
  server::impl& s_;
  taskScope task_;
};

// The TLS context: TLS 1.2 minimum, X25519/P-256/P-384/P-521, ECDHE AEAD suites for
// TLS 1.2, no compression or renegotiation, server preference, ALPN h2 then http/1.1, no
// client certificate; the pair loaded from the files.
Result<void> configureTLS(asio::ssl::context& ctx, const tlsFiles& files);

// The protocol the client chose by ALPN ("" when none).
std::string negotiatedProtocol(tlsStream& s);

// Runs the router for one request; an escaped exception becomes a 500 and a log line.
// deadline tells an exception caused by the write-deadline cancellation apart.
awaitable<void> runHandler(const router& routes, request& r, response& w, steadyClock::time_point deadline);

// The "Date" header value for now (IMF-fixdate).
std::string httpDate();

// HTTP/1.1 on one connection, plain or TLS; returns when the connection is to be closed.
awaitable<void> serveHttp1(server::impl& s, beast::tcp_stream& stream, beast::flat_buffer& buffer,
                           std::string remote);
awaitable<void> serveHttp1(server::impl& s, tlsStream& stream, beast::flat_buffer& buffer, std::string remote);

// Closes the HTTP/1.1 connections waiting for their next request (graceful stop).
void closeIdleHttp1(server::impl& s);

// The HTTP/2 session of one connection apart from its transport: bytes read go in, frames to
// write come out, each stream runs through the router on ex. The TLS connection drives it,
// and so can a test with bytes of its own.
class http2Session {
 public:
  http2Session(server::impl& s, asio::any_io_executor ex, std::string remote);
  // Ends the session like close() does.
  ~http2Session();
  http2Session(const http2Session&) = delete;
  http2Session& operator=(const http2Session&) = delete;

  // Queues the server's SETTINGS; false when the session could not be set up.
  bool start();
  // Feeds bytes read from the peer; false on a session error (logged): the connection ends.
  bool receive(const std::uint8_t* data, std::size_t size);
  // Appends the frames ready to leave until out holds about limit bytes; false on a session
  // error or once closed.
  bool takeOutput(std::string& out, std::size_t limit);
  bool wantRead() const;
  bool wantWrite() const;
  // Completes when output may be ready (bytes received, an answer or a reset queued).
  awaitable<void> outputReady();
  // Resets streams past their read limits; true once the connection has been idle for the
  // idle time (a GOAWAY is then queued).
  bool sweep(steadyClock::time_point now);
  // Queues a GOAWAY naming the last stream processed.
  void goAway();
  // The peer is gone: every stream's request context ends and nothing more is queued.
  void close();
  // Requests whose handler has not queued an answer yet.
  std::size_t pendingRequests() const;

  struct core;

 private:
  std::shared_ptr<core> core_;
};

// HTTP/2 (ALPN "h2") on one TLS connection.
awaitable<void> serveHttp2(server::impl& s, tlsStream& stream, std::string remote);

}  // namespace tidewharf
