// HTTP/2 on a TLS connection whose ALPN chose "h2": one nghttp2 session fed with the bytes
// read and drained into writes; each stream is a request through the same router, under the
// same limits as HTTP/1.1 (a stream over a limit is reset; a header block over the limit
// gets 431 on its stream).
#include <malloc.h>
#include <nghttp2/nghttp2.h>
#include <sys/mman.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstring>
#include <exception>
#include <map>

#include "log.hpp"
#include "server_impl.hpp"
#include "text.hpp"

namespace tidewharf {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

struct h2stream {
  std::int32_t id = 0;
  request req;
  response res;
  context ctx = context::background().withCancel();  // ends when the stream closes
  steadyClock::time_point start = steadyClock::now();
  steadyClock::time_point headersEnd{};
  std::size_t headerBytes = 0;   // decoded request header bytes
  std::size_t trailerBytes = 0;  // decoded trailer bytes (never kept)
  std::uint64_t bodyBytes = 0;   // request body bytes received and dropped
  bool headersDone = false;
  bool tooLarge = false;
  bool refused = false;   // reset by the server
  bool complete = false;  // the whole request arrived
  bool answered = false;  // the response is submitted
  bool closed = false;
  std::size_t sent = 0;     // response body bytes handed to nghttp2
  std::size_t waiting = 0;  // response body bytes not handed over yet
  bool more = false;        // a streamed answer has parts still to come
};

// What the server's own SETTINGS ask of the peer's header compression: a small dynamic table
// bounds what one indexed reference can expand to.
constexpr std::uint32_t headerTableSize = 1024;
// Header blocks over the limit one connection may send before it is closed.
constexpr int maxOversizedBlocks = 8;
// A peer that has not acknowledged the server's SETTINGS by then is cut.
constexpr auto settingsTimeout = std::chrono::seconds(10);
// Output moved ahead of a paused read so that a 431 leaves before the stream's reset.
constexpr std::size_t maxEarlyOutput = 65536;
// Streams and waiting answer bytes past which the heap is trimmed when the connection ends.
constexpr std::size_t trimAfterBytes = 64 * 1024;
constexpr std::size_t streamCost = 2048;

// nghttp2 takes a frame buffer of 16 KiB per session up front, of which a connection sending
// small frames writes one page. Blocks that large are mapped on their own, so that the pages
// never written take no memory; smaller ones come from malloc. Each block starts with its
// size and kind.
struct memoryBlock {
  std::size_t size;
  std::size_t mapped;
};
constexpr std::size_t mappedFrom = 8192;

void* sessionAlloc(std::size_t n, void*) {
  std::size_t total = n + sizeof(memoryBlock);
  void* p = nullptr;
  if (total < mappedFrom) {
    p = std::malloc(total);
    if (!p) return nullptr;
  } else {
    p = ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
  }
  auto* b = static_cast<memoryBlock*>(p);
  *b = {n, total >= mappedFrom ? 1u : 0u};
  return b + 1;
}

void sessionFree(void* p, void*) {
  if (!p) return;
  auto* b = static_cast<memoryBlock*>(p) - 1;
  if (b->mapped)
    ::munmap(b, b->size + sizeof(memoryBlock));
  else
    std::free(b);
}

void* sessionCalloc(std::size_t count, std::size_t size, void* user) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* p = sessionAlloc(count * size, user);
  if (p && !(static_cast<memoryBlock*>(p) - 1)->mapped) std::memset(p, 0, count * size);  // a mapping is zeroed
  return p;
}

void* sessionRealloc(void* p, std::size_t n, void* user) {
  if (!p) return sessionAlloc(n, user);
  void* q = sessionAlloc(n, user);
  if (!q) return nullptr;
  std::memcpy(q, p, std::min(n, (static_cast<memoryBlock*>(p) - 1)->size));
  sessionFree(p, user);
  return q;
}

nghttp2_mem sessionMemory{nullptr, sessionAlloc, sessionFree, sessionCalloc, sessionRealloc};

}  // namespace

struct http2Session::core : std::enable_shared_from_this<http2Session::core> {
  core(server::impl& s, asio::any_io_executor ex, std::string remote)
      : s_(s), ex_(ex), wake_(ex), remote_(std::move(remote)) {}

  ~core() {
    if (session_) nghttp2_session_del(session_);
    // A burst of streams leaves the heap fragmented and the allocator keeps the pages: give
    // the free ones back once the connection that held them is gone.
    if (peakStreams_ * streamCost + peakWaiting_ >= trimAfterBytes) asio::post(ex_, [] { ::malloc_trim(0); });
  }

  bool start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onStreamClose);
    nghttp2_option* opt = nullptr;
    if (nghttp2_option_new(&opt) != 0) {
      nghttp2_session_callbacks_del(cbs);
      return false;
    }
    nghttp2_option_set_no_closed_streams(opt, 1);  // no priority tree of finished streams to keep
    int rv = nghttp2_session_server_new3(&session_, cbs, this, opt, &sessionMemory);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return false;
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, s_.limits.maxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, s_.limits.streamWindow},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(s_.limits.maxHeaderBytes)},
        {NGHTTP2_SETTINGS_HEADER_TABLE_SIZE, headerTableSize},
    };
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }

  void close() {
    closed_ = true;
    for (auto& [id, st] : streams_) st->ctx.cancel();
    streams_.clear();
    wakeWriter();
  }

  static core* self(void* p) { return static_cast<core*>(p); }

  std::shared_ptr<h2stream> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void wakeWriter() { wake_.cancel(); }

  void reset(std::int32_t id, std::uint32_t code) {
    if (!closed_ && !terminated_) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code);
    wakeWriter();
  }

  // Ends the connection after a GOAWAY (ENHANCE_YOUR_CALM); later input is dropped unread.
  void calm(std::string_view why, std::uint32_t code = NGHTTP2_ENHANCE_YOUR_CALM) {
    if (terminated_ || closed_) return;
    terminated_ = true;
    logLine("http2: closing connection from " + remote_ + ": " + std::string(why));
    nghttp2_session_terminate_session(session_, code);
    wakeWriter();
  }

  // Counts decoded header bytes against the connection's budget for the current second.
  bool spend(std::size_t n) {
    if (now_ - budgetStart_ >= std::chrono::seconds(1)) {
      budgetStart_ = now_;
      budgetUsed_ = 0;
    }
    budgetUsed_ += n;
    if (budgetUsed_ <= s_.limits.headerBytesPerSecond) return true;
    calm("header fields arriving too fast");
    return false;
  }

  // ---- nghttp2 callbacks (run inside mem_recv/mem_send, on the connection's thread) ----

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<h2stream>();
    st->id = frame->hd.stream_id;
    st->req.tls = true;
    st->req.remoteAddress = c->remote_;
    c->streams_[st->id] = st;
    c->peakStreams_ = std::max(c->peakStreams_, c->streams_.size());
    c->lastActive_ = c->now_;
    return 0;
  }

  // Over the limit, a block is answered 431 at once and the rest of it is not looked at: the
  // read pauses so that the answer leaves first, and the next field resets the stream, after
  // which nghttp2 only keeps its table in step. Trailers are never request headers.
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = self(user);
    if (c->terminated_) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    auto st = c->find(frame->hd.stream_id);
    if (!st) return 0;
    std::size_t n = namelen + valuelen + 32;
    if (!c->spend(n)) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    if (st->headersDone) {
      st->trailerBytes += n;
      return st->trailerBytes > c->s_.limits.maxHeaderBytes ? NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE : 0;
    }
    if (st->tooLarge) {
      // With the whole answer gone, the reset only asks the peer to stop sending.
      if (st->waiting == 0 && !st->refused) nghttp2_submit_rst_stream(c->session_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
      st->refused = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    st->headerBytes += n;
    if (st->headerBytes > c->s_.limits.maxHeaderBytes) {
      if (++c->oversized_ > maxOversizedBlocks) {
        c->calm("too many header blocks over the limit");
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      }
      st->tooLarge = true;
      c->refuseHeaders(st);
      c->pausedFor_ = st;
      return NGHTTP2_ERR_PAUSE;
    }
    std::string_view nm(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (nm == ":method")
      st->req.method = std::string(v);
    else if (nm == ":path")
      st->req.target = std::string(v);
    else if (!nm.empty() && nm[0] != ':')
      st->req.header.add(std::string(nm), std::string(v));
    return 0;
  }

  // No route reads a body: its bytes are counted and dropped, and nghttp2 reopens the window.
  static int onData(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t len,
                    void* user) {
    auto* c = self(user);
    auto st = c->find(id);
    if (!st) return 0;
    c->lastActive_ = c->now_;
    if (st->complete || st->refused) return 0;
    st->bodyBytes += len;
    if (st->bodyBytes > c->s_.limits.maxBodyBytes) {
      st->refused = true;
      c->reset(id, NGHTTP2_REFUSED_STREAM);
    }
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK)) c->settingsAcked_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = c->find(frame->hd.stream_id);
    if (!st || st->complete || st->refused) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->headersDone) {
      st->headersDone = true;
      st->headersEnd = steadyClock::now();
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->complete = true;
      c->dispatch(st);
    }
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto* c = self(user);
    auto it = c->streams_.find(id);
    if (it == c->streams_.end()) return 0;
    auto& st = *it->second;
    st.closed = true;
    st.ctx.cancel();
    c->waiting_ -= st.waiting;
    st.waiting = 0;
    c->streams_.erase(it);
    if (c->streams_.empty()) c->lastActive_ = steadyClock::now();
    return 0;
  }

  static ssize_t readBody(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void* user) {
    auto* c = self(user);
    auto* st = static_cast<h2stream*>(source->ptr);
    if (st->sent == st->res.body.size() && st->more) {
      // Called only while the peer's window is open: the next part is made when it can leave.
      st->res.body.clear();
      st->sent = 0;
      try {
        while (st->more && st->res.body.empty()) st->more = st->res.stream(st->res.body);
      } catch (const std::exception&) {
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nothing may unwind through nghttp2: reset the stream
      }
      st->waiting += st->res.body.size();
      c->waiting_ += st->res.body.size();
    }
    std::size_t n = std::min(length, st->res.body.size() - st->sent);
    std::memcpy(buf, st->res.body.data() + st->sent, n);
    st->sent += n;
    st->waiting -= n;
    c->waiting_ -= n;
    if (st->sent == st->res.body.size() && !st->more) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      std::string().swap(st->res.body);
      st->sent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  // ---- requests ----

  void dispatch(std::shared_ptr<h2stream> st) {
    ++pending_;
    asio::co_spawn(ex_, handle(shared_from_this(), std::move(st)), asio::detached);
  }

  // The 431 answer, submitted while the header block is still being read.
  void refuseHeaders(const std::shared_ptr<h2stream>& st) {
    st->complete = true;
    st->headersEnd = steadyClock::now();
    st->res = refusal(431);
    respond(*st);
    asio::co_spawn(ex_, handle(shared_from_this(), st), asio::detached);  // the write deadline
  }

  // Ends the count of a dispatched request once its answer is queued or given up.
  struct answered {
    core& c;
    ~answered() { --c.pending_; }
  };

  static awaitable<void> handle(std::shared_ptr<core> c, std::shared_ptr<h2stream> st) {
    taskScope task;
    auto deadline = st->headersEnd + c->s_.limits.writeTimeout;
    if (!st->answered) {
      answered done{*c};
      st->req.ctx = st->ctx;
      auto end = co_await serveRequest(c->s_.routes, st->req, st->res, targetForms::originOnly, deadline);
      if (end == requestEnd::deadlinePassed) {
        c->reset(st->id, NGHTTP2_INTERNAL_ERROR);
        co_return;
      }
      if (end == requestEnd::clientGone || st->closed || c->closed_) co_return;
      c->respond(*st);
    }
    // The response has until the deadline to leave; a stalled one is reset.
    if (co_await sleepFor(deadline - steadyClock::now(), st->ctx) && !st->closed) c->reset(st->id, NGHTTP2_CANCEL);
  }

  void respond(h2stream& st) {
    st.answered = true;
    bool withBody = bodyAllowed(st.res.status);
    bool sendBody = withBody && st.req.method != "HEAD" && (!st.res.body.empty() || st.res.stream);
    // Answers the peer does not take are held for it only up to a bound.
    if (sendBody && waiting_ > 0 && waiting_ + st.res.body.size() > s_.limits.maxWaitingAnswerBytes) {
      reset(st.id, NGHTTP2_ENHANCE_YOUR_CALM);
      return;
    }
    std::vector<std::string> keep;  // owns the lower-cased names and cleaned values
    keep.reserve(2 * st.res.header.size() + 3);
    keep.push_back(std::to_string(st.res.status));
    keep.push_back(httpDate());
    keep.push_back(std::to_string(st.res.body.size()));
    std::vector<nghttp2_nv> nva;
    auto add = [&](std::string_view n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    add(":status", keep[0]);
    bool hasDate = false;
    for (const auto& [name, value] : st.res.header) {
      std::string lower = asciiLower(name);
      if (connectionField(lower)) continue;
      if (lower == "date") hasDate = true;
      std::string cleaned;
      appendFieldValue(cleaned, value);
      keep.push_back(std::move(lower));
      keep.push_back(std::move(cleaned));
    }
    for (std::size_t i = 3; i + 1 < keep.size(); i += 2) add(keep[i], keep[i + 1]);
    if (!hasDate) add("date", keep[1]);
    if (withBody && !st.res.stream) add("content-length", keep[2]);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = readBody;
    st.more = sendBody && st.res.stream;
    int rv = nghttp2_submit_response(session_, st.id, nva.data(), nva.size(), sendBody ? &provider : nullptr);
    if (rv != 0) {
      reset(st.id, NGHTTP2_INTERNAL_ERROR);
    } else if (sendBody) {
      st.waiting = st.res.body.size();
      waiting_ += st.waiting;
      peakWaiting_ = std::max(peakWaiting_, waiting_);
    }
    if (!sendBody) std::string().swap(st.res.body);
    st.req = request{};  // the request is done with: its headers need not wait with the answer
    wakeWriter();
  }

  // ---- input, output and the connection's clocks ----

  bool receive(const std::uint8_t* data, std::size_t size) {
    if (terminated_) return true;  // the GOAWAY is on its way; the rest is not read
    now_ = steadyClock::now();
    for (;;) {
      pausedFor_.reset();
      auto rv = nghttp2_session_mem_recv(session_, data, size);
      if (rv < 0) {
        logLine("http2: session error from " + remote_ + ": " + nghttp2_strerror(static_cast<int>(rv)));
        wakeWriter();
        return false;
      }
      if (!pausedFor_ || terminated_) break;
      data += rv;
      size -= static_cast<std::size_t>(rv);
      // A 431 was queued mid-block: move it out before the reset that the rest of the block
      // will bring.
      while (early_.size() < maxEarlyOutput) {
        const std::uint8_t* out = nullptr;
        auto n = nghttp2_session_mem_send(session_, &out);
        if (n < 0) failed_ = true;
        if (n <= 0) break;
        early_.append(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
      }
    }
    pausedFor_.reset();
    wakeWriter();
    return true;
  }

  bool takeOutput(std::string& out, std::size_t limit) {
    if (closed_ || failed_) return false;
    if (!early_.empty()) {
      out += early_;
      std::string().swap(early_);
    }
    while (out.size() < limit) {
      const std::uint8_t* data = nullptr;
      auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return true;
  }

  awaitable<void> outputReady() {
    wake_.expires_at(asio::steady_timer::time_point::max());
    co_await wake_.async_wait(tuple);
  }

  // Idle time counts from the last stream activity: PING and SETTINGS do not keep a
  // connection open.
  bool sweep(steadyClock::time_point now) {
    if (terminated_) return true;
    if (!settingsAcked_ && now - started_ > settingsTimeout) {
      calm("SETTINGS not acknowledged", NGHTTP2_SETTINGS_TIMEOUT);
      return true;
    }
    for (auto& [id, st] : streams_) {
      if (st->complete || st->refused) continue;
      if ((!st->headersDone && now - st->start > s_.limits.readHeaderTimeout) ||
          now - st->start > s_.limits.readTimeout) {
        st->refused = true;
        reset(id, NGHTTP2_CANCEL);
      }
    }
    if (!streams_.empty() || now - lastActive_ <= s_.limits.idleTimeout) return false;
    goAway();
    return true;
  }

  void goAway() {
    if (terminated_) return;
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    wakeWriter();
  }

  server::impl& s_;
  asio::any_io_executor ex_;
  asio::steady_timer wake_;
  std::string remote_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<h2stream>> streams_;
  steadyClock::time_point now_ = steadyClock::now();  // of the input being read
  steadyClock::time_point started_ = now_;
  steadyClock::time_point lastActive_ = now_;
  steadyClock::time_point budgetStart_ = now_;
  std::size_t budgetUsed_ = 0;
  std::size_t pending_ = 0;
  std::size_t waiting_ = 0;  // answer bytes not handed to nghttp2 yet, all streams
  std::size_t peakWaiting_ = 0;
  std::size_t peakStreams_ = 0;
  std::shared_ptr<h2stream> pausedFor_;  // the read paused to let this stream's 431 out
  std::string early_;                     // output taken ahead of the writer
  int oversized_ = 0;
  bool settingsAcked_ = false;
  bool terminated_ = false;
  bool failed_ = false;
  bool closed_ = false;
};

http2Session::http2Session(server::impl& s, asio::any_io_executor ex, std::string remote)
    : core_(std::make_shared<core>(s, ex, std::move(remote))) {}

http2Session::~http2Session() { core_->close(); }

bool http2Session::start() { return core_->start(); }

bool http2Session::receive(const std::uint8_t* data, std::size_t size) { return core_->receive(data, size); }

bool http2Session::takeOutput(std::string& out, std::size_t limit) { return core_->takeOutput(out, limit); }

bool http2Session::wantRead() const { return !core_->closed_ && nghttp2_session_want_read(core_->session_); }

bool http2Session::wantWrite() const {
  return !core_->closed_ && (!core_->early_.empty() || nghttp2_session_want_write(core_->session_));
}

awaitable<void> http2Session::outputReady() { return core_->outputReady(); }

bool http2Session::sweep(steadyClock::time_point now) { return core_->sweep(now); }

void http2Session::goAway() { core_->goAway(); }

void http2Session::close() { core_->close(); }

std::size_t http2Session::pendingRequests() const { return core_->pending_; }

bool http2Session::idle() const { return core_->streams_.empty(); }

namespace {

// The TLS connection's side: reads feed the session, its output is written, a clock applies
// the read and idle limits, and a graceful stop sends GOAWAY.
class h2connection {
 public:
  h2connection(server::impl& s, openConnection& conn, tlsStream& stream, asio::any_io_executor ex,
               std::string remote)
      : s_(s), conn_(conn), stream_(stream), ex_(ex), session_(s, ex, std::move(remote)),
        closer_(conn, [this](bool evict) {
          // Made room for another client: no stream is open, so nothing is lost by going at
          // once. A graceful stop sends GOAWAY instead (stopWatch).
          boost::system::error_code ec;
          if (evict && session_.idle()) stream_.socket().close(ec);
        }) {}

  bool start() {
    if (!session_.start()) return false;
    conn_.markIdle();
    return true;
  }

  awaitable<void> run() {
    co_await (reader() || writer() || sweeper() || stopWatch());
    session_.close();
  }

 private:
  // The read buffer is taken when bytes arrive and given back when the peer falls silent.
  awaitable<void> reader() {
    constexpr std::size_t bufferBytes = 16384;  // one TLS record
    std::unique_ptr<char[]> buf;
    bool first = true;
    for (;;) {
      if (!session_.wantRead()) {
        co_await untilCancelled();
        co_return;
      }
      if (first) stream_.expires_after(s_.limits.readHeaderTimeout);
      if (!stream_.pending()) {
        buf.reset();
        auto [wec] = co_await stream_.async_wait_readable(tuple);
        if (wec) co_return;
      }
      if (!buf) buf = std::make_unique_for_overwrite<char[]>(bufferBytes);
      auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buf.get(), bufferBytes), tuple);
      if (first) stream_.expires_never();
      first = false;
      if (ec) co_return;
      if (!session_.receive(reinterpret_cast<const std::uint8_t*>(buf.get()), n)) co_return;
      noteIdle();
    }
  }

  awaitable<void> writer() {
    std::string out;
    for (;;) {
      out.clear();
      if (!session_.takeOutput(out, 65536)) co_return;
      noteIdle();
      if (!out.empty()) {
        stream_.expires_after(s_.limits.writeTimeout);
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(out), tuple);
        if (ec) co_return;
        continue;
      }
      if (!session_.wantRead() && !session_.wantWrite()) co_return;
      std::string().swap(out);  // nothing to send: no buffer held meanwhile
      co_await session_.outputReady();
    }
  }

  awaitable<void> sweeper() {
    asio::steady_timer tick(ex_);
    for (;;) {
      tick.expires_after(std::chrono::milliseconds(250));
      auto [ec] = co_await tick.async_wait(tuple);
      if (ec) co_return;
      if (session_.sweep(steadyClock::now())) {
        tick.expires_after(std::chrono::milliseconds(500));  // a moment for the GOAWAY to leave
        co_await tick.async_wait(tuple);
        co_return;
      }
    }
  }

  awaitable<void> stopWatch() {
    co_await s_.stopping.wait();
    auto cs = co_await asio::this_coro::cancellation_state;
    if (cs.cancelled() != asio::cancellation_type::none) co_return;
    session_.goAway();
    co_await untilCancelled();
  }

  // Streams open and close inside receive and takeOutput.
  void noteIdle() {
    bool now = session_.idle();
    if (now == conn_.idle()) return;
    if (now)
      conn_.markIdle();
    else
      conn_.markBusy();
  }

  server::impl& s_;
  openConnection& conn_;
  tlsStream& stream_;
  asio::any_io_executor ex_;
  http2Session session_;
  idleCloser closer_;
};

}  // namespace

awaitable<void> serveHttp2(server::impl& s, openConnection& oc, tlsStream& stream, std::string remote) {
  auto ex = co_await asio::this_coro::executor;
  h2connection conn(s, oc, stream, ex, std::move(remote));
  if (!conn.start()) co_return;
  co_await conn.run();
}

}  // namespace tidewharf
