// HTTP/1.1 on one connection (plain or TLS): keep-alive, pipelining, the server's limits, the
// peer watch that ends a request's context when the client goes away.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdio>
#include <ctime>
#include <memory>

#include "log.hpp"
#include "server_impl.hpp"
#include "text.hpp"

namespace tidewharf {

namespace http = beast::http;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

beast::tcp_stream& lowest(beast::tcp_stream& s) { return s; }
beast::tcp_stream& lowest(tlsStream& s) { return s.next_layer(); }

}  // namespace

// The time limits of one connection on one timer, and what a graceful stop needs to see.
// Lives on the connection's thread. Moving the deadline later costs nothing (the timer
// wakes at the old time, sees the new one and sleeps again); only an earlier deadline
// re-arms it, and the timer never sleeps longer than the shortest limit, so the next
// request's header deadline is never earlier. A timer per read and write would cost several
// scheduler trips per request.
struct http1Connection : std::enable_shared_from_this<http1Connection> {
  http1Connection(const asio::any_io_executor& executor, tcp::socket& socket, steadyClock::duration longestSleep)
      : timer(executor), socket(socket), longestSleep(longestSleep) {}

  asio::steady_timer timer;
  tcp::socket& socket;
  steadyClock::duration longestSleep;
  steadyClock::time_point due = steadyClock::time_point::max();
  bool armed = false;
  bool idle = false;  // waiting for the next request
  bool open = true;   // false once the connection's loop has ended

  void expireAt(steadyClock::time_point t) {
    due = t;
    if (t != steadyClock::time_point::max() && (!armed || t < timer.expiry())) arm(t);
  }
  void expireNever() { due = steadyClock::time_point::max(); }

  // Closing (not cancelling) makes every later operation fail too, so a read started just
  // after the deadline cannot wait on.
  void close() {
    boost::system::error_code ec;
    socket.close(ec);
  }

 private:
  void arm(steadyClock::time_point t) {
    armed = true;
    timer.expires_at(std::min(t, steadyClock::now() + longestSleep));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->woke(ec); });
  }
  void woke(boost::system::error_code ec) {
    if (ec || !open) return;  // re-armed or ended
    armed = false;
    if (due == steadyClock::time_point::max()) return;
    if (steadyClock::now() < due) return arm(due);
    due = steadyClock::time_point::max();
    close();
  }
};

namespace {

// Lets the graceful stop and the connection limit close the connection while it waits for
// its next request.
class http1Registration {
 public:
  http1Registration(openConnection& conn, std::shared_ptr<http1Connection> c)
      : c_(c), closer_(conn, [c](bool) {
          if (c->open && c->idle) c->close();
        }) {}
  ~http1Registration() {
    c_->open = false;
    c_->timer.cancel();
  }
  http1Registration(const http1Registration&) = delete;
  http1Registration& operator=(const http1Registration&) = delete;

 private:
  std::shared_ptr<http1Connection> c_;
  idleCloser closer_;
};

// A request body is counted and dropped: no route reads one, so none is held.
struct discardBody {
  using value_type = std::uint64_t;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& n) : n_(n) {}
    void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) { ec = {}; }
    template <class Buffers>
    std::size_t put(const Buffers& buffers, boost::system::error_code& ec) {
      ec = {};
      auto size = asio::buffer_size(buffers);
      n_ += size;
      return size;
    }
    void finish(boost::system::error_code& ec) { ec = {}; }

   private:
    value_type& n_;
  };
};

// Like Go's server: one Transfer-Encoding field whose value is "chunked", or none.
template <class Fields>
bool transferEncodingSupported(const Fields& fields) {
  auto [first, last] = fields.equal_range(http::field::transfer_encoding);
  if (first == last) return true;
  return std::next(first) == last && equalFold(first->value(), "chunked");
}

bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

std::string serialize(const response& w, unsigned version, bool close, bool headOnly) {
  std::string out;
  out.reserve(256 + (headOnly ? 0 : w.body.size()));
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(w.status);
  out += ' ';
  auto text = statusText(w.status);
  out += text.empty() ? "status code " + std::to_string(w.status) : std::string(text);
  out += "\r\n";
  bool hasDate = false;
  for (const auto& [name, value] : w.header) {
    if (equalFold(name, "Content-Length") || equalFold(name, "Connection") || equalFold(name, "Transfer-Encoding"))
      continue;
    if (equalFold(name, "Date")) hasDate = true;
    out += canonicalHeaderKey(name);
    out += ": ";
    auto valueStart = out.size();
    out += value;
    for (auto i = valueStart; i < out.size(); ++i)  // no header injection
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    out += "\r\n";
  }
  if (!hasDate) {
    out += "Date: ";
    out += httpDate();
    out += "\r\n";
  }
  bool withBody = bodyAllowed(w.status);
  if (withBody && w.stream) {
    // Its length is not known yet: chunks for HTTP/1.1, up to the end of the connection for
    // HTTP/1.0 (the caller closes it); the body follows with writeStreamed.
    if (version != 10) out += "Transfer-Encoding: chunked\r\n";
  } else if (withBody) {
    out += "Content-Length: ";
    out += std::to_string(w.body.size());
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  if (withBody && !headOnly && !w.stream) out += w.body;
  return out;
}

// Writes a streamed answer after its head, piece by piece as produced, each piece leaving
// before the next is made; false on a write error.
template <class Stream>
awaitable<bool> writeStreamed(Stream& stream, std::string head, response& w, bool chunked) {
  constexpr std::size_t pieceBytes = 64 * 1024;
  std::string piece = std::move(w.body);
  bool more = true;
  for (;;) {
    while (more && piece.size() < pieceBytes) more = w.stream(piece);
    std::string before = std::move(head), after;
    if (chunked && !piece.empty()) {
      char size[24];
      std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      before += size;
      after = "\r\n";
    }
    if (chunked && !more) after += "0\r\n\r\n";
    std::array<asio::const_buffer, 3> parts{asio::buffer(before), asio::buffer(piece), asio::buffer(after)};
    auto [ec, n] = co_await asio::async_write(stream, parts, tuple);
    if (ec) co_return false;
    if (!more) co_return true;
    head.clear();
    if (piece.capacity() > 2 * pieceBytes) std::string().swap(piece);  // the first part may be large
    piece.clear();
  }
}

// Splits the request target into the routing path and the raw query; false for a target
// that is no path (or absolute URL) or carries a malformed escape.
bool parseTarget(std::string_view target, std::string_view method, request& r) {
  std::string_view raw = target;
  if (raw.size() > 7 && (equalFold(raw.substr(0, 7), "http://") || equalFold(raw.substr(0, 8), "https://"))) {
    raw.remove_prefix(raw.find("//") + 2);
    auto slash = raw.find_first_of("/?");
    raw = slash == std::string_view::npos ? std::string_view{} : raw.substr(slash);
  } else if (raw == "*" && method == "OPTIONS") {
    r.path = "*";
    return true;
  } else if (raw.empty() || raw[0] != '/') {
    return false;
  }
  std::string_view path = raw;
  if (auto q = raw.find('?'); q != std::string_view::npos) {
    path = raw.substr(0, q);
    r.query = std::string(raw.substr(q + 1));
  }
  auto decoded = unescapePath(path);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// Closes gracefully: the peer gets our last bytes before the socket goes (unread input
// would otherwise make the kernel reset the connection and lose the answer).
awaitable<void> lingerClose(beast::tcp_stream& low) {
  boost::system::error_code ec;
  low.socket().shutdown(tcp::socket::shutdown_send, ec);
  low.expires_after(std::chrono::milliseconds(500));
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    auto [rec, n] = co_await low.async_read_some(asio::buffer(sink), tuple);
    if (rec) break;
  }
  low.close();
}

// The refusal the server writes itself (malformed request, header block too large); the body
// is the status line's text unless one is given.
template <class Stream>
awaitable<void> refuse(server::impl& s, Stream& stream, int status, std::string_view body = {}) {
  std::string line = std::to_string(status) + " " + std::string(statusText(status));
  std::string text = body.empty() ? line : std::string(body);
  std::string out = "HTTP/1.1 " + line +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nDate: " + httpDate() +
                    "\r\nContent-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
  lowest(stream).expires_after(s.limits.writeTimeout);
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(out), tuple);
  if (!ec) co_await lingerClose(lowest(stream));
}

// Reads while the handler runs: end of stream ends the request's context; bytes of a
// pipelined next request are kept in the buffer. Returns only when cancelled.
template <class Stream>
awaitable<void> watchPeer(Stream& stream, beast::flat_buffer& buffer, context ctx) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple);
  if (!ec) buffer.commit(n);
  if (ec && ec != asio::error::operation_aborted) ctx.cancel();
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return;
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(tuple);
}

bool endOfConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec.category() == asio::error::get_ssl_category();
}

template <class Stream>
awaitable<void> http1Loop(server::impl& s, openConnection& oc, Stream& stream, beast::flat_buffer& buffer,
                          std::string remote, bool tls) {
  auto& low = lowest(stream);
  auto executor = co_await asio::this_coro::executor;
  auto conn = std::make_shared<http1Connection>(executor, low.socket(), s.limits.readHeaderTimeout);
  http1Registration registration(oc, conn);
  for (bool first = true;; first = false) {
    if (!first && buffer.size() == 0) {
      // Idle between requests: the keep-alive time, or until a graceful stop closes it.
      if (s.stopping.fired()) co_return;
      conn->idle = true;
      oc.markIdle();
      conn->expireAt(steadyClock::now() + s.limits.idleTimeout);
      auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple);
      conn->idle = false;
      oc.markBusy();
      if (ec) co_return;
      buffer.commit(n);
    }
    auto start = steadyClock::now();
    http::request_parser<discardBody> parser;
    parser.header_limit(static_cast<std::uint32_t>(s.limits.maxHeaderBytes));
    parser.body_limit(s.limits.maxBodyBytes);
    conn->expireAt(start + s.limits.readHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, tuple);
    // The parser's own limit applies to the header fields after the request line; the limit
    // here is for the whole block, request line and final empty line included.
    if (!hec && hn > s.limits.maxHeaderBytes) hec = http::error::header_limit;
    if (hec == http::error::header_limit || hec == http::error::body_limit) {  // body: a declared length
      conn->expireNever();
      co_await refuse(s, stream, hec == http::error::header_limit ? 431 : 413);
      co_return;
    }
    if (hec) {
      conn->expireNever();
      if (!endOfConnection(hec) && hec != http::error::partial_message) co_await refuse(s, stream, 400);
      co_return;
    }
    auto writeDeadline = steadyClock::now() + s.limits.writeTimeout;
    auto& msg = parser.get();
    if (!transferEncodingSupported(msg)) {
      conn->expireNever();
      co_await refuse(s, stream, 501, "Unsupported transfer encoding");
      co_return;
    }
    // Taken before the body is read: the trailer of a chunked body never becomes a header.
    request req;
    for (const auto& f : msg) req.header.add(std::string(f.name_string()), std::string(f.value()));

    if (!parser.is_done()) {
      conn->expireAt(start + s.limits.readTimeout);
      auto expect = msg[http::field::expect];
      if (equalFold(expect, "100-continue") && msg.version() == 11) {
        auto [cec, cn] = co_await asio::async_write(stream, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), tuple);
        if (cec) co_return;
      }
      auto [bec, bn] = co_await http::async_read(stream, buffer, parser, tuple);
      if (bec == http::error::body_limit) {
        conn->expireNever();
        co_await refuse(s, stream, 413);
        co_return;
      }
      if (bec) {
        conn->expireNever();
        if (!endOfConnection(bec) && bec != http::error::partial_message) co_await refuse(s, stream, 400);
        co_return;
      }
    }
    conn->expireNever();

    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!parseTarget(req.target, req.method, req)) {
      co_await refuse(s, stream, 400);
      co_return;
    }
    req.tls = tls;
    req.remoteAddress = remote;
    bool keepAlive = msg.keep_alive();
    unsigned version = msg.version();

    response res;
    if (s.routes.answersAtOnce(req)) {
      co_await runHandler(s.routes, req, res, writeDeadline);
    } else {
      auto requestCtx = context::background().withCancel();
      req.ctx = requestCtx;
      asio::steady_timer deadline(executor, writeDeadline);
      bool timedOut;
      if (buffer.size() == 0) {
        auto r = co_await (runHandler(s.routes, req, res, writeDeadline) || deadline.async_wait(tuple) ||
                           watchPeer(stream, buffer, requestCtx));
        timedOut = r.index() == 1;
      } else {
        auto r = co_await (runHandler(s.routes, req, res, writeDeadline) || deadline.async_wait(tuple));
        timedOut = r.index() == 1;
      }
      bool clientGone = requestCtx.done();
      requestCtx.cancel();
      if (timedOut || clientGone) co_return;
    }

    if (s.stopping.fired()) keepAlive = false;
    if (!bodyAllowed(res.status)) res.stream = nullptr;
    bool streamed = res.stream && req.method != "HEAD";
    if (streamed && version == 10) keepAlive = false;  // the body ends with the connection
    std::string out = serialize(res, version, !keepAlive, req.method == "HEAD");
    conn->expireAt(writeDeadline);
    bool written;
    if (streamed) {
      written = co_await writeStreamed(stream, std::move(out), res, version != 10);
    } else {
      auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(out), tuple);
      written = !wec;
    }
    conn->expireNever();
    if (!written) co_return;
    if (!keepAlive) {
      co_await lingerClose(low);
      co_return;
    }
  }
}

}  // namespace

std::string httpDate() {
  // Formatted once a second per thread: every answer carries it.
  thread_local std::time_t formattedAt = -1;
  thread_local std::string formatted;
  std::time_t now = std::time(nullptr);
  if (now == formattedAt) return formatted;
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[utc.tm_wday], utc.tm_mday,
                months[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  formatted = buf;
  formattedAt = now;
  return formatted;
}

awaitable<void> runHandler(const router& routes, request& r, response& w, steadyClock::time_point deadline) {
  std::string failure;
  try {
    co_await routes.serve(r, w);
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  // Cancelled by the write deadline: the connection is dropped, nothing to report.
  if (steadyClock::now() >= deadline) co_return;
  logLine("http: panic serving " + r.remoteAddress + ": " + failure);
  w = response{};
  plainError(w, 500, "500 Internal Server Error");
}

awaitable<void> serveHttp1(server::impl& s, openConnection& conn, beast::tcp_stream& stream,
                           beast::flat_buffer& buffer, std::string remote) {
  co_await http1Loop(s, conn, stream, buffer, std::move(remote), false);
}

awaitable<void> serveHttp1(server::impl& s, openConnection& conn, tlsStream& stream, beast::flat_buffer& buffer,
                           std::string remote) {
  co_await http1Loop(s, conn, stream, buffer, std::move(remote), true);
}

}  // namespace tidewharf
