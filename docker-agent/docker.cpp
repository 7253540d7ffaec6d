// The engine client: HTTP/1.1 over the engine's unix socket with Beast, one connection pool
// per socket path for the whole process.
#include <poll.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/json/monotonic_resource.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>

#include "docker.hpp"
#include "files.hpp"
#include "text.hpp"

namespace tidewharf {

namespace http = boost::beast::http;
using unixStream = asio::local::stream_protocol;
using boost::system::error_code;

namespace {

constexpr std::size_t maxIdle = 16;
constexpr std::size_t maxOpen = 32;
constexpr auto idleTimeout = std::chrono::seconds(30);
constexpr auto recordTimeout = std::chrono::seconds(3);
constexpr auto listTimeout = std::chrono::seconds(4);
constexpr std::size_t recordLimit = 1u << 20;
constexpr std::size_t listLimit = 4u << 20;
constexpr std::size_t countLimit = 16u << 20;  // nothing of a counted answer is kept
constexpr std::size_t errorBodyLimit = 4096;
constexpr std::size_t readSize = 16384;

}  // namespace

class engineTransport {
 public:
  explicit engineTransport(std::string sock) : sock_(std::move(sock)) {}
  engineTransport(const engineTransport&) = delete;
  engineTransport& operator=(const engineTransport&) = delete;

  const std::string& sock() const { return sock_; }

  // Takes one of the 32 slots, waiting (asynchronously, in order) while all are in use.
  // The caller's cancellation ends the wait; a slot handed over meanwhile is given back.
  awaitable<Result<void>> acquire() {
    auto ex = co_await asio::this_coro::executor;
    auto w = std::make_shared<waiter>();
    w->timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
    w->ex = ex;
    {
      std::lock_guard lock(mu_);
      if (active_ < maxOpen && waiters_.empty()) {
        ++active_;
        w->granted = true;
      } else {
        waiters_.push_back(w);
      }
    }
    if (w->granted) co_return Result<void>{};
    struct guard {
      engineTransport& t;
      std::shared_ptr<waiter> w;
      bool kept = false;
      ~guard() {
        if (kept) return;
        bool give = false;
        {
          std::lock_guard lock(t.mu_);
          if (w->granted) give = true;
          else std::erase(t.waiters_, w);
        }
        if (give) t.release(uniqueFd());
      }
    } g{*this, w};
    for (;;) {
      co_await w->timer->async_wait(asio::as_tuple(asio::use_awaitable));
      std::lock_guard lock(mu_);
      if (w->granted) {
        g.kept = true;
        co_return Result<void>{};
      }
      // Woken without a grant: the wait itself was cancelled.
      co_return fail("connection pool wait cancelled", errorKind::cancelled);
    }
  }

  // Gives a slot back, with the connection to keep (or none). A waiting request inherits the
  // slot directly.
  void release(uniqueFd fd) {
    std::shared_ptr<waiter> next;
    {
      std::lock_guard lock(mu_);
      if (fd && idle_.size() < maxIdle) idle_.push_back({std::move(fd), steadyClock::now()});
      if (!waiters_.empty()) {
        next = waiters_.front();
        waiters_.pop_front();
        next->granted = true;
      } else {
        --active_;
      }
    }
    fd.reset();  // a connection the pool had no room for, closed outside the lock
    if (next) {
      std::weak_ptr<asio::steady_timer> weak = next->timer;
      asio::post(next->ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    }
  }

  // The most recently used idle connection that is still fresh and still open, or none.
  uniqueFd takeIdle() {
    std::vector<idleConn> stale;  // closed outside the lock
    uniqueFd fd;
    {
      std::lock_guard lock(mu_);
      auto now = steadyClock::now();
      while (!idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        if (now - c.since > idleTimeout) {
          // The back is the newest: everything left is older still.
          stale.push_back(std::move(c));
          std::ranges::move(idle_, std::back_inserter(stale));
          idle_.clear();
          break;
        }
        // An idle HTTP connection has nothing to read; readable means closed by the engine.
        pollfd p{c.fd.get(), POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) {
          stale.push_back(std::move(c));
          continue;
        }
        fd = std::move(c.fd);
        break;
      }
    }
    return fd;
  }

  void dialed() {
    std::lock_guard lock(mu_);
    ++dialed_;
  }

  // Every answer names its server: Podman 4 and later ("Libpod/4.3.1 (linux)") have their own
  // container list, which keeps what the compatible one loses.
  void answeredBy(std::string_view server) {
    libpod_.store(parseEngineServer(server).ownLists, std::memory_order_relaxed);
  }
  bool libpodLists() const { return libpod_.load(std::memory_order_relaxed); }

  poolCounts counts() const {
    std::lock_guard lock(mu_);
    return {active_, idle_.size(), waiters_.size(), dialed_};
  }

 private:
  struct idleConn {
    uniqueFd fd;
    steadyClock::time_point since;
  };
  struct waiter {
    asio::any_io_executor ex;
    std::shared_ptr<asio::steady_timer> timer;
    bool granted = false;
  };

  std::string sock_;
  mutable std::mutex mu_;
  std::vector<idleConn> idle_;
  std::deque<std::shared_ptr<waiter>> waiters_;
  std::size_t active_ = 0;
  std::size_t dialed_ = 0;
  std::atomic<bool> libpod_{false};
};

std::shared_ptr<engineTransport> unixTransport(const std::string& sock) {
  // Entries are never removed; building one does no I/O, so the lock is held only briefly
  // and two transports for one socket can never exist.
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<engineTransport>> transports;
  std::lock_guard lock(mu);
  auto& slot = transports[sock];
  if (!slot) slot = std::make_shared<engineTransport>(sock);
  return slot;
}

poolCounts countsOf(const engineTransport& t) { return t.counts(); }

engineServer parseEngineServer(std::string_view header) {
  // product "/" version [" (" platform ")"]
  auto slash = header.find('/');
  if (slash == std::string_view::npos) return {};
  auto product = header.substr(0, slash);
  auto version = header.substr(slash + 1);
  version = version.substr(0, version.find(' '));
  if (version.empty()) return {};
  if (product == "Docker") return {"docker", std::string(version), false};
  if (product != "Libpod") return {};
  auto major = version.substr(0, version.find_first_not_of("0123456789"));
  bool own = !major.empty() && (major.size() > 1 || major[0] >= '4');
  return {"podman", std::string(version), own};
}

namespace {

// The request target as sent: control characters are refused, blanks and non-ASCII bytes
// are percent-escaped.
Result<std::string> requestTarget(const std::string& path) {
  for (unsigned char c : path)
    if (c < 0x20 || c == 0x7f) return fail("parse \"http://docker" + path + "\": net/url: invalid control character in URL");
  auto out = percentEscape(path, [](unsigned char c) { return c != ' ' && c < 0x80; });
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  return out;
}

// One GET on the engine: a pool slot, a connection (reused or dialed), the request and the
// response header; then the body is read by one of the read functions. Destruction gives
// the slot back and keeps the connection only when its response was read completely.
class engineCall {
 public:
  explicit engineCall(std::shared_ptr<engineTransport> t) : t_(std::move(t)) {}
  ~engineCall() {
    uniqueFd fd;
    if (sock_ && sock_->is_open()) {
      if (reusable_) {
        error_code ec;
        int released = sock_->release(ec);
        if (!ec) fd.reset(released);
      } else {
        error_code ec;
        sock_->close(ec);
      }
    }
    if (slot_) t_->release(std::move(fd));
  }
  engineCall(const engineCall&) = delete;
  engineCall& operator=(const engineCall&) = delete;

  // Slot, connection, request, response header.
  awaitable<Result<void>> start(std::string target) {
    try {
      auto got = co_await t_->acquire();
      if (!got) co_return got;
      slot_ = true;
      auto ex = co_await asio::this_coro::executor;
      // A reused connection that the engine closed meanwhile gets one retry on a new one.
      for (int attempt = 0;; ++attempt) {
        uniqueFd fd = attempt == 0 ? t_->takeIdle() : uniqueFd();
        bool reused = static_cast<bool>(fd);
        sock_.emplace(ex);
        buffer_.clear();
        // Beast reads as much as the buffer has room for, at least 512 bytes: without room a
        // 64 KiB container list would take over a hundred reads and waits.
        buffer_.reserve(readSize);
        if (reused) {
          error_code ec;
          sock_->assign(unixStream(), fd.get(), ec);
          if (ec) co_return fail("connection: " + ioErrorText(ec));
          fd.release();  // the socket owns it now
        } else {
          auto r = co_await dial();
          if (!r) co_return r;
        }
        http::request<http::empty_body> req{http::verb::get, target, 11};
        req.set(http::field::host, "docker");
        auto [wec, wn] = co_await http::async_write(*sock_, req, asio::as_tuple(asio::use_awaitable));
        (void)wn;
        if (wec) {
          if (reused && attempt == 0 && retryable(wec)) continue;
          co_return std::unexpected(Error{"write unix ->" + t_->sock() + ": " + ioErrorText(wec), ioErrorKind(wec), 0});
        }
        parser_.emplace();
        parser_->body_limit(boost::none);  // the readers apply their own limits
        auto [rec, rn] = co_await http::async_read_header(*sock_, buffer_, *parser_,
                                                          asio::as_tuple(asio::use_awaitable));
        (void)rn;
        if (rec) {
          if (reused && attempt == 0 && buffer_.size() == 0 && retryable(rec)) continue;
          co_return std::unexpected(Error{ioErrorText(rec), ioErrorKind(rec), 0});
        }
        t_->answeredBy(server());
        co_return Result<void>{};
      }
    } catch (const std::exception& e) {
      co_return fail(e.what(), errorKind::cancelled);
    }
  }

  unsigned status() const { return parser_->get().result_int(); }

  std::string_view server() const {
    auto v = parser_->get()[http::field::server];
    return std::string_view(v.data(), v.size());
  }

  std::string statusText() const {
    auto code = parser_->get().result_int();
    auto reason = parser_->get().reason();
    if (reason.empty()) reason = http::obsolete_reason(static_cast<http::status>(code));
    std::string out = std::to_string(code);
    if (!reason.empty()) {
      out += ' ';
      out.append(reason.data(), reason.size());
    }
    return out;
  }

  // The body fed to parser (firstValueParser, containerListParser) as bytes arrive, until its
  // first value is complete or the body ends; then the parser's result.
  template <class Parser>
  awaitable<decltype(std::declval<Parser&>().finish())> readFirstValue(Parser& parser, std::size_t limit) {
    try {
      std::array<char, 16384> chunk;
      bool complete = false;
      while (!parser_->is_done()) {
        auto [ec, got] = co_await readSome(chunk);
        if (got) {
          auto fed = parser.feed(std::string_view(chunk.data(), got));
          if (!fed) co_return std::unexpected(fed.error());
          if (*fed) {
            complete = true;
            break;
          }
        }
        if (ec == http::error::partial_message || ec == asio::error::eof) break;  // cut off: the parser says so
        if (ec) co_return std::unexpected(Error{ioErrorText(ec), ioErrorKind(ec), 0});
      }
      if (complete) drain(limit);
      else reusable_ = parser_->is_done() && parser_->keep_alive();
      co_return parser.finish();
    } catch (const std::exception& e) {
      co_return fail(e.what(), errorKind::cancelled);
    }
  }

  // At most limit bytes of the body into out; read errors end the reading silently.
  awaitable<void> readText(std::string* out, std::size_t limit) {
    try {
      std::array<char, 4096> chunk;
      while (!parser_->is_done() && out->size() < limit) {
        auto [ec, got] = co_await readSome(chunk);
        out->append(chunk.data(), std::min(got, limit - out->size()));
        if (ec) co_return;
      }
      reusable_ = parser_->is_done() && parser_->keep_alive() && out->size() <= limit;
    } catch (const std::exception&) {
    }
  }

 private:
  awaitable<Result<void>> dial() {
    unixStream::endpoint ep;
    try {
      ep = unixStream::endpoint(t_->sock());
    } catch (const std::exception&) {
      co_return std::unexpected(Error{"dial unix " + t_->sock() + ": connect: " + errnoText(ENAMETOOLONG),
                                      errorKind::other, ENAMETOOLONG});
    }
    auto [ec] = co_await sock_->async_connect(ep, asio::as_tuple(asio::use_awaitable));
    if (ec) {
      Error e{"dial unix " + t_->sock() + ": connect: " + ioErrorText(ec), ioErrorKind(ec), 0};
      if (ec.category() == boost::system::system_category()) e.code = ec.value();
      co_return std::unexpected(e);
    }
    t_->dialed();
    co_return Result<void>{};
  }

  static bool retryable(const error_code& ec) {
    return ec == asio::error::eof || ec == http::error::end_of_stream || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == http::error::partial_message;
  }

  // One step of body reading into chunk: (error, bytes placed in chunk).
  template <std::size_t N>
  awaitable<std::tuple<error_code, std::size_t>> readSome(std::array<char, N>& chunk) {
    auto& body = parser_->get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    auto [ec, n] = co_await http::async_read_some(*sock_, buffer_, *parser_, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == http::error::need_buffer) ec = {};
    co_return std::tuple{ec, chunk.size() - body.size};
  }

  // After the first value: reads, without waiting, whatever the engine has already sent, so
  // that a fully read response keeps its connection for reuse.
  void drain(std::size_t limit) {
    error_code ec;
    sock_->non_blocking(true, ec);
    if (ec) return;
    std::array<char, 4096> chunk;
    std::size_t extra = 0;
    while (!parser_->is_done() && extra <= limit) {
      auto& body = parser_->get().body();
      body.data = chunk.data();
      body.size = chunk.size();
      http::read_some(*sock_, buffer_, *parser_, ec);
      if (ec == http::error::need_buffer) ec = {};
      extra += chunk.size() - body.size;
      if (ec) break;
    }
    error_code ignored;
    sock_->non_blocking(false, ignored);
    reusable_ = parser_->is_done() && parser_->keep_alive() && !ec;
  }

  std::shared_ptr<engineTransport> t_;
  bool slot_ = false;
  bool reusable_ = false;
  std::optional<unixStream::socket> sock_;
  boost::beast::flat_buffer buffer_;
  std::optional<http::response_parser<http::buffer_body>> parser_;
};

// The error of a request that the caller's or the call's own time limit ended.
Error endedBy(const context& caller, const context& call, bool body) {
  Error e = call.err();
  if (caller.done()) e = caller.err();
  if (body) e.message = e.message == "context canceled" ? e.message : "context deadline exceeded (Client.Timeout or context cancellation while reading body)";
  else if (!caller.done()) e.message = "context deadline exceeded (Client.Timeout exceeded while awaiting headers)";
  return e;
}

std::string url(const std::string& path) { return "http://docker" + path; }

Error urlError(const std::string& path, const Error& cause) {
  return wrap("Get \"" + url(path) + "\"", cause);
}

// GET path and its body's first value through parser, all within timeout.
template <class Parser>
awaitable<decltype(std::declval<Parser&>().finish())> engineRead(const context& ctx, const std::string& sock,
                                                                 const std::string& path, Parser& parser,
                                                                 std::size_t limit, steadyClock::duration timeout) {
  auto target = requestTarget(path);
  if (!target) co_return std::unexpected(target.error());
  auto call = std::make_unique<engineCall>(unixTransport(sock));
  auto callCtx = ctx.withTimeout(timeout);
  auto started = co_await runWith(callCtx, call->start(*target));
  if (!started) {
    Error e = callCtx.done() ? endedBy(ctx, callCtx, false) : started.error();
    co_return std::unexpected(urlError(path, e));
  }
  if (call->status() != 200)
    co_return fail("container API " + path + " returned " + call->statusText());
  auto value = co_await runWith(callCtx, call->readFirstValue(parser, limit));
  if (!value && callCtx.done()) co_return std::unexpected(endedBy(ctx, callCtx, true));
  co_return value;
}

}  // namespace

awaitable<Result<boost::json::value>> engineGetValue(const context& ctx, const std::string& sock,
                                                     const std::string& path) {
  // An answer is decoded into a record and dropped: one arena for all its parts instead of an
  // allocation for each, given back whole.
  firstValueParser parser(recordLimit, boost::json::make_shared_resource<boost::json::monotonic_resource>());
  co_return co_await engineRead(ctx, sock, path, parser, recordLimit, recordTimeout);
}

awaitable<Result<std::uint64_t>> engineCountItems(const context& ctx, const std::string& sock,
                                                  const std::string& path) {
  itemCounter counter(countLimit);
  co_return co_await engineRead(ctx, sock, path, counter, countLimit, listTimeout);
}

awaitable<Result<containerList>> dockerContainers(const context& ctx, const std::string& sock, listScope scope) {
  using namespace asio::experimental::awaitable_operators;
  // Docker's running and paused containers; Podman's compatible list leaves paused ones out,
  // so its own list is asked for both, or for every container when they are to be counted.
  static const std::string compatiblePath = "/containers/json?all=0";
  static const std::string livePath =  // filters={"status":["running","paused"]}
      "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D";
  static const std::string everyPath = "/v4.0.0/libpod/containers/json?all=true";
  const bool counted = scope == listScope::counted;
  auto transport = unixTransport(sock);
  auto callCtx = ctx.withTimeout(listTimeout);
  bool libpod = transport->libpodLists();
  for (int attempt = 0;; ++attempt) {
    const std::string& path = !libpod ? compatiblePath : counted ? everyPath : livePath;
    auto call = std::make_unique<engineCall>(transport);
    auto started = co_await runWith(callCtx, call->start(path));
    if (!started) {
      Error e = callCtx.done() ? endedBy(ctx, callCtx, false) : started.error();
      co_return std::unexpected(wrap("docker API", urlError(path, e)));
    }
    // Another engine answers on the socket than the last time: ask for its list instead.
    if (attempt == 0 && transport->libpodLists() != libpod) {
      libpod = !libpod;
      continue;
    }
    if (call->status() != 200) {
      // Whatever arrives of the body before an error or the time limit is used.
      std::string body;
      if (!callCtx.done()) co_await (call->readText(&body, errorBodyLimit) || callCtx.wait());
      co_return fail("docker API returned " + call->statusText() + ": " + std::string(trimSpace(body)));
    }
    // Decoded into records as it arrives: the answer is never held as a tree.
    const bool every = libpod && counted;
    containerListParser parser(listLimit, libpod ? listDialect::libpod : listDialect::compatible, every);
    auto list = co_await runWith(callCtx, call->readFirstValue(parser, listLimit));
    if (!list) {
      Error e = callCtx.done() ? endedBy(ctx, callCtx, true) : list.error();
      co_return std::unexpected(wrap("decode Docker response", e));
    }
    containerList out{std::move(*list), std::string(call->server()), std::nullopt};
    if (every) out.counts = parser.counts();
    co_return out;
  }
}

}  // namespace tidewharf
