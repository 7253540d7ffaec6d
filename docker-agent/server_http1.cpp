// HTTP/1.1 on one connection (plain or TLS): keep-alive, pipelining, the server's limits, the
// peer watch that ends a request's context when the client goes away.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cstdio>
#include <memory>

#include "log.hpp"
#include "server_impl.hpp"
#include "text.hpp"

namespace tidewharf {

namespace http = beast::http;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Completes when the next request begins to arrive (or the connection ends): until then a
// waiting connection holds no read buffer.
awaitable<boost::system::error_code> readable(beast::tcp_stream& s) {
  auto [ec] = co_await s.socket().async_wait(tcp::socket::wait_read, tuple);
  co_return ec;
}
awaitable<boost::system::error_code> readable(tlsStream& s) {
  auto [ec] = co_await s.async_wait_readable(tuple);
  co_return ec;
}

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
    if (connectionField(name)) continue;
    if (equalFold(name, "Date")) hasDate = true;
    out += canonicalHeaderKey(name);
    out += ": ";
    appendFieldValue(out, value);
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

// Reads while the handler runs: end of stream ends the request's context; bytes of a
// pipelined next request are kept in the buffer. Returns only when cancelled.
template <class Stream>
awaitable<void> watchPeer(Stream& stream, beast::flat_buffer& buffer, context ctx) {
  auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), tuple);
  if (!ec) buffer.commit(n);
  if (ec && ec != asio::error::operation_aborted) ctx.cancel();
  co_await untilCancelled();
}

bool endOfConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
         ec == beast::error::timeout || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec.category() == asio::error::get_ssl_category();
}

// One connection's requests in turn: wait for the next one, read it (refusing what breaks
// the limits), run it through the shared request step, write the answer.
template <class Stream>
class http1Session {
 public:
  http1Session(server::impl& s, openConnection& oc, Stream& stream, beast::flat_buffer& buffer, std::string remote,
               bool tls, const asio::any_io_executor& executor)
      : s_(s), oc_(oc), stream_(stream), buffer_(buffer), remote_(std::move(remote)), tls_(tls),
        conn_(std::make_shared<http1Connection>(executor, stream.socket(), s.limits.readHeaderTimeout)),
        registration_(oc, conn_) {}

  awaitable<void> run() {
    for (bool first = true;; first = false) {
      if (!first && buffer_.size() == 0 && !co_await awaitNext()) co_return;
      if (!co_await serveOne()) co_return;
    }
  }

 private:
  // One request and its answer; false when the connection is to end. Its own coroutine so
  // that the parser, request and response live in a frame only while a request is served,
  // not in the loop's frame of every connection waiting for its next request.
  awaitable<bool> serveOne() {
    http::request_parser<discardBody> parser;
    request req;
    steadyClock::time_point writeDeadline;
    if (!co_await read(parser, req, writeDeadline)) co_return false;
    auto& msg = parser.get();
    response res;
    peerWatch watch;
    if (buffer_.size() == 0) watch = [this](context ctx) { return watchPeer(stream_, buffer_, std::move(ctx)); };
    switch (co_await serveRequest(s_.routes, req, res, targetForms::any, writeDeadline, watch)) {
      case requestEnd::answered:
        break;
      case requestEnd::refused:
        co_await refuse(res.status, res.body);
        co_return false;
      case requestEnd::deadlinePassed:
      case requestEnd::clientGone:
        co_return false;
    }
    co_return co_await write(res, req.method == "HEAD", msg.version(), msg.keep_alive() && !s_.stopping.fired(),
                             writeDeadline);
  }

  // Idle between requests: the keep-alive time, or until a graceful stop closes it. False
  // when the connection is to end.
  awaitable<bool> awaitNext() {
    if (s_.stopping.fired()) co_return false;
    conn_->idle = true;
    oc_.markIdle();
    conn_->expireAt(steadyClock::now() + s_.limits.idleTimeout);
    buffer_.shrink_to_fit();  // empty here: gives the buffer back
    auto ec = co_await readable(stream_);
    conn_->idle = false;
    oc_.markBusy();
    co_return !ec;
  }

  // Writes a refusal of the server's own (malformed request, header block too large) and
  // closes the connection.
  awaitable<void> refuse(int status, std::string_view body = {}) {
    std::string out = serialize(refusal(status, body), 11, true, false);
    conn_->expireAt(steadyClock::now() + s_.limits.writeTimeout);
    auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), tuple);
    if (!ec) co_await lingerClose();
  }

  // Closes gracefully: the peer gets our last bytes before the socket goes (unread input
  // would otherwise make the kernel reset the connection and lose the answer).
  awaitable<void> lingerClose() {
    auto& socket = stream_.socket();
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_send, ec);
    conn_->expireAt(steadyClock::now() + std::chrono::milliseconds(500));
    char sink[4096];
    for (int i = 0; i < 64; ++i) {
      auto [rec, n] = co_await socket.async_read_some(asio::buffer(sink), tuple);
      if (rec) break;
    }
    conn_->close();
  }

  // Reads the header block and the body within their limits into req (fields, method and
  // target); a request that breaks them is refused. False when the connection is to end.
  awaitable<bool> read(http::request_parser<discardBody>& parser, request& req,
                       steadyClock::time_point& writeDeadline) {
    auto start = steadyClock::now();
    parser.header_limit(static_cast<std::uint32_t>(s_.limits.maxHeaderBytes));
    parser.body_limit(s_.limits.maxBodyBytes);
    conn_->expireAt(start + s_.limits.readHeaderTimeout);
    auto [hec, hn] = co_await http::async_read_header(stream_, buffer_, parser, tuple);
    // The parser's own limit applies to the header fields after the request line; the limit
    // here is for the whole block, request line and final empty line included.
    if (!hec && hn > s_.limits.maxHeaderBytes) hec = http::error::header_limit;
    if (hec) co_return co_await readFailed(hec);
    writeDeadline = steadyClock::now() + s_.limits.writeTimeout;
    auto& msg = parser.get();
    if (!transferEncodingSupported(msg)) {
      conn_->expireNever();
      co_await refuse(501, "Unsupported transfer encoding");
      co_return false;
    }
    // Taken before the body is read: the trailer of a chunked body never becomes a header.
    for (const auto& f : msg) req.header.add(std::string(f.name_string()), std::string(f.value()));
    if (!parser.is_done()) {
      conn_->expireAt(start + s_.limits.readTimeout);
      if (equalFold(msg[http::field::expect], "100-continue") && msg.version() == 11) {
        auto [cec, cn] = co_await asio::async_write(stream_, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25), tuple);
        if (cec) co_return false;
      }
      auto [bec, bn] = co_await http::async_read(stream_, buffer_, parser, tuple);
      if (bec) co_return co_await readFailed(bec);
    }
    conn_->expireNever();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.tls = tls_;
    req.remoteAddress = remote_;
    co_return true;
  }

  // A read that failed: a limit broken (a body by its declared length too) or a malformed
  // request is refused; a connection that ended or timed out just ends. Always false.
  awaitable<bool> readFailed(boost::system::error_code ec) {
    conn_->expireNever();
    if (ec == http::error::header_limit)
      co_await refuse(431);
    else if (ec == http::error::body_limit)
      co_await refuse(413);
    else if (!endOfConnection(ec) && ec != http::error::partial_message)
      co_await refuse(400);
    co_return false;
  }

  // Writes the answer by the write deadline; false when the connection is to end.
  awaitable<bool> write(response& res, bool head, unsigned version, bool keepAlive,
                        steadyClock::time_point writeDeadline) {
    bool streamed = res.stream && !head;
    if (streamed && version == 10) keepAlive = false;  // the body ends with the connection
    std::string out = serialize(res, version, !keepAlive, head);
    conn_->expireAt(writeDeadline);
    bool written;
    if (streamed) {
      written = co_await writeStreamed(stream_, std::move(out), res, version != 10);
    } else {
      auto [wec, wn] = co_await asio::async_write(stream_, asio::buffer(out), tuple);
      written = !wec;
    }
    conn_->expireNever();
    if (!written) co_return false;
    if (keepAlive) co_return true;
    co_await lingerClose();
    co_return false;
  }

  server::impl& s_;
  openConnection& oc_;
  Stream& stream_;
  beast::flat_buffer& buffer_;
  std::string remote_;
  bool tls_;
  std::shared_ptr<http1Connection> conn_;
  http1Registration registration_;
};

template <class Stream>
awaitable<void> http1Loop(server::impl& s, openConnection& oc, Stream& stream, beast::flat_buffer& buffer,
                          std::string remote, bool tls) {
  http1Session<Stream> session(s, oc, stream, buffer, std::move(remote), tls, co_await asio::this_coro::executor);
  co_await session.run();
}

}  // namespace

awaitable<void> serveHttp1(server::impl& s, openConnection& conn, beast::tcp_stream& stream,
                           beast::flat_buffer& buffer, std::string remote) {
  co_await http1Loop(s, conn, stream, buffer, std::move(remote), false);
}

awaitable<void> serveHttp1(server::impl& s, openConnection& conn, tlsStream& stream, beast::flat_buffer& buffer,
                           std::string remote) {
  co_await http1Loop(s, conn, stream, buffer, std::move(remote), true);
}

}  // namespace tidewharf
