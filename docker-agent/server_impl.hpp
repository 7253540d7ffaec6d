#pragma once
// Inside the server: shared state, and the protocol drivers that feed the router.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "server.hpp"
#include "server_tls_stream.hpp"

namespace tidewharf {

namespace beast = boost::beast;
using tcp = asio::ip::tcp;

// One open connection as the listener, the limits and a graceful stop see it. Created at
// accept, it lives as long as the connection's coroutine.
struct openConnection {
  std::uint64_t seq = 0;        // accept order
  asio::any_io_executor ex;     // the connection's thread
  std::string client;           // its address (an IPv6 client by its /64)
  // When it began waiting for its next request (steady ticks), 0 while busy. Written by the
  // connection's thread, read by the listener when it must make room.
  std::atomic<std::int64_t> idleSince{0};
  bool evicting = false;        // under the table's mutex
  // Closes the connection if it is still idle; evict: to make room (an HTTP/2 connection then
  // goes at once, not after a GOAWAY). Set, called and cleared on the connection's thread.
  std::function<void(bool evict)> closeIdle;

  void markIdle() { idleSince.store(steadyClock::now().time_since_epoch().count() | 1, std::memory_order_relaxed); }
  void markBusy() { idleSince.store(0, std::memory_order_relaxed); }
  bool idle() const { return idleSince.load(std::memory_order_relaxed) != 0; }
};

// Sets a connection's closeIdle for as long as its protocol loop runs.
class idleCloser {
 public:
  idleCloser(openConnection& c, std::function<void(bool)> close) : c_(c) { c_.closeIdle = std::move(close); }
  ~idleCloser() {
    c_.closeIdle = nullptr;
    c_.markBusy();
  }
  idleCloser(const idleCloser&) = delete;
  idleCloser& operator=(const idleCloser&) = delete;

 private:
  openConnection& c_;
};

// The client address a per-client limit counts by: an IPv4 address, or an IPv6 /64 (one host
// commonly owns a whole /64).
std::string clientKey(const asio::ip::address& a);

// Open connections of the whole server, against the server-wide and per-client limits.
class connectionTable {
 public:
  enum class admission { admitted, refused };

  // A new connection of client; a client at its limit first loses its longest idle
  // connection, and is refused when it has none.
  std::pair<admission, std::shared_ptr<openConnection>> admit(std::string client, asio::any_io_executor ex,
                                                              std::size_t perClientLimit);
  // Returns how many stay open.
  std::size_t remove(const openConnection& c);
  std::size_t size() const;
  // Asks the longest idle connection (of client, when given) to close; false when none is idle.
  bool evictIdle(const std::string* client = nullptr);
  // Calls f on every open connection (under the lock: f must only post).
  void forEach(const std::function<void(const std::shared_ptr<openConnection>&)>& f);
  // A signal fired when the next connection ends.
  broadcast nextRemoval();

 private:
  bool evictLocked(const std::string* client, std::shared_ptr<openConnection>& out);
  void evictIdle(const std::shared_ptr<openConnection>& victim);

  mutable std::mutex mu_;
  std::uint64_t nextSeq_ = 0;
  std::map<std::uint64_t, std::shared_ptr<openConnection>> open_;
  std::unordered_map<std::string, std::size_t> perClient_;
  std::optional<broadcast> removed_;
};

// One worker: an io_context run by its own thread; every coroutine of a connection runs on
// the worker that accepted it.
struct worker {
  asio::io_context io{1};
};

struct server::impl {
  router routes;
  serverLimits limits;
  std::vector<std::unique_ptr<worker>> workers;
  std::optional<tcp::acceptor> acceptor;  // on the first worker
  std::optional<asio::ssl::context> tls;
  std::uint16_t boundPort = 0;
  std::size_t maxConnections = 0;     // after listen()
  std::size_t maxPerClient = 0;

  broadcast stopping;              // fired when a graceful stop begins
  std::atomic<int> connectionPeak{0};  // most open at once since memory was last given back
  std::atomic<int> closedSinceTrim{0};  // connections closed since the heap was last trimmed
  std::atomic<bool> shutdownStarted{false};
  std::atomic<bool> cutAtDeadline{false};
  connectionTable table;

  impl(router r, serverLimits l);
  asio::io_context& io() { return workers.front()->io; }
};

// Counts an open connection (and its task) for the graceful stop, and takes it off the table
// when it ends.
class connectionScope {
 public:
  connectionScope(server::impl& s, std::shared_ptr<openConnection> c);
  ~connectionScope();
  connectionScope(const connectionScope&) = delete;
  connectionScope& operator=(const connectionScope&) = delete;

 private:
  server::impl& s_;
  std::shared_ptr<openConnection> c_;
  taskScope task_;
};

// The TLS context: TLS 1.2 minimum, X25519/P-256/P-384/P-521, ECDHE AEAD suites for
// TLS 1.2, no compression or renegotiation, server preference, ALPN h2 then http/1.1, no
// client certificate; the pair loaded from the files.
Result<void> configureTLS(asio::ssl::context& ctx, const tlsFiles& files);

// The protocol the client chose by ALPN ("" when none).
std::string negotiatedProtocol(tlsStream& s);

// ---- the request step both protocols share (server_request.cpp) ----

// The request-target forms a protocol carries: HTTP/1.1 also has the absolute form and
// "OPTIONS *"; an HTTP/2 ":path" is an origin-form path only.
enum class targetForms { any, originOnly };

// Splits the target into the routing path and the raw query; false for a target that is not
// one of forms or carries a malformed escape.
bool parseTarget(std::string_view target, std::string_view method, targetForms forms, request& r);

// An answer the server gives itself (malformed request, header block too large): plain text,
// the status line's text as body unless one is given.
response refusal(int status, std::string_view body = {});

// Whether an answer of this status carries a body (not 1xx, 204 or 304).
bool bodyAllowed(int status);

// A field the connection writes itself (framing, length, connection options): a handler's
// value for it is left out. Any letter case.
bool connectionField(std::string_view name);

// Appends a field value with CR, LF and NUL made blanks, so that no value ends its field early.
void appendFieldValue(std::string& out, std::string_view value);

// The "Date" header value for now (IMF-fixdate).
std::string httpDate();

// Runs the router for one request; an escaped exception becomes a 500 and a log line.
// deadline tells an exception caused by the write-deadline cancellation apart.
awaitable<void> runHandler(const router& routes, request& r, response& w, steadyClock::time_point deadline);

enum class requestEnd {
  answered,        // w holds the answer to send
  refused,         // w holds the 400 refusal; the protocol ends what it must
  deadlinePassed,  // no answer by the write deadline: it is lost
  clientGone,      // the request's context ended while the handler ran
};

// Runs beside a handler that waits, given the request's context: ends that context when the
// client goes away, and completes only when cancelled.
using peerWatch = std::function<awaitable<void>(context)>;

// Completes only when cancelled (at once when already cancelled): the side of a race that
// has nothing more to do.
awaitable<void> untilCancelled();

// One request, once read: the target (400 when it is none of forms, or the method is
// missing), then the router, at once for a route that never waits, otherwise raced against
// the write deadline and, when given, the peer watch. An answered status that carries no
// body loses it.
awaitable<requestEnd> serveRequest(const router& routes, request& r, response& w, targetForms forms,
                                   steadyClock::time_point deadline, const peerWatch& watch = {});

// HTTP/1.1 on one connection, plain or TLS; returns when the connection is to be closed.
awaitable<void> serveHttp1(server::impl& s, openConnection& conn, beast::tcp_stream& stream,
                           beast::flat_buffer& buffer, std::string remote);
awaitable<void> serveHttp1(server::impl& s, openConnection& conn, tlsStream& stream, beast::flat_buffer& buffer,
                           std::string remote);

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
  // No stream open and no request pending.
  bool idle() const;

  struct core;

 private:
  std::shared_ptr<core> core_;
};

// HTTP/2 (ALPN "h2") on one TLS connection.
awaitable<void> serveHttp2(server::impl& s, openConnection& conn, tlsStream& stream, std::string remote);

}  // namespace tidewharf
