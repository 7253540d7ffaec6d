// The HTTP/2 connection fed arbitrary bytes after the client preface: the server's own nghttp2
// session, callbacks, router and route table, in process. The input arrives in pieces with the
// handlers running between them; what the server writes must be well-formed frames whose
// header blocks decode, and once the peer is gone no request may be left running.
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "server_fuzz.hpp"
#include "server_impl.hpp"

using namespace tidewharf;

namespace {

// The client's connection preface: the magic, then an empty SETTINGS frame (the input may
// bring more SETTINGS of its own).
constexpr char prefaceBytes[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\x04\0\0\0\0\0";
constexpr std::string_view clientPreface(prefaceBytes, sizeof prefaceBytes - 1);

struct harness {
  serverLimits limits = [] {
    serverLimits l = fuzzing::smallLimits();
    l.writeTimeout = std::chrono::milliseconds(2000);
    l.maxConcurrentStreams = 8;
    return l;
  }();
  server::impl s;

  harness() : s(fuzzing::serverHandler(true), limits) {}
};

std::uint32_t be(std::string_view b, std::size_t at, std::size_t n) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Follows the server's frames as a client would read them.
class frameChecker {
 public:
  struct streamState {
    bool headers = false;
    bool ended = false;
    bool reset = false;
    int status = 0;
    bool date = false;
    std::optional<std::uint64_t> contentLength;
    std::uint64_t data = 0;
  };

  frameChecker() { TW_FUZZ_CHECK(nghttp2_hd_inflate_new(&inflater_) == 0); }
  ~frameChecker() { nghttp2_hd_inflate_del(inflater_); }
  frameChecker(const frameChecker&) = delete;
  frameChecker& operator=(const frameChecker&) = delete;

  // Checks every whole frame in out and removes it; a partial frame stays.
  void consume(std::string& out) {
    std::string_view in = out;
    std::size_t used = 0;
    while (in.size() - used >= 9) {
      std::size_t length = be(in, used, 3);
      if (in.size() - used < 9 + length) break;
      frame(static_cast<std::uint8_t>(in[used + 3]), static_cast<std::uint8_t>(in[used + 4]), be(in, used + 5, 4),
            in.substr(used + 9, length));
      used += 9 + length;
    }
    bytes_ += used;
    out.erase(0, used);
  }

  std::size_t seen() const { return bytes_; }
  const std::map<std::uint32_t, streamState>& streams() const { return streams_; }

  void finish(const std::string& rest) const {
    TW_FUZZ_CHECK(rest.empty());           // output ends at a frame boundary
    TW_FUZZ_CHECK(continuationOf_ == 0);  // and not inside a header block
  }

 private:
  void frame(std::uint8_t type, std::uint8_t flags, std::uint32_t id, std::string_view payload) {
    TW_FUZZ_CHECK((id & 0x80000000u) == 0);
    TW_FUZZ_CHECK(payload.size() <= 16384);  // the default SETTINGS_MAX_FRAME_SIZE
    if (frames_++ == 0) TW_FUZZ_CHECK(type == NGHTTP2_SETTINGS && (flags & NGHTTP2_FLAG_ACK) == 0);
    if (continuationOf_ != 0) TW_FUZZ_CHECK(type == NGHTTP2_CONTINUATION && id == continuationOf_);
    switch (type) {
      case NGHTTP2_SETTINGS:
        TW_FUZZ_CHECK(id == 0);
        TW_FUZZ_CHECK((flags & NGHTTP2_FLAG_ACK) ? payload.empty() : payload.size() % 6 == 0);
        break;
      case NGHTTP2_PING:
        TW_FUZZ_CHECK(id == 0 && payload.size() == 8);
        break;
      case NGHTTP2_GOAWAY:
        TW_FUZZ_CHECK(id == 0 && payload.size() >= 8);
        break;
      case NGHTTP2_WINDOW_UPDATE:
        TW_FUZZ_CHECK(payload.size() == 4 && (be(payload, 0, 4) & 0x7fffffffu) != 0);
        break;
      case NGHTTP2_RST_STREAM:
        TW_FUZZ_CHECK(clientStream(id) && payload.size() == 4);
        streams_[id].reset = true;
        break;
      case NGHTTP2_HEADERS: {
        TW_FUZZ_CHECK(clientStream(id));
        TW_FUZZ_CHECK((flags & ~(NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS)) == 0);
        auto& st = streams_[id];
        TW_FUZZ_CHECK(!st.headers && !st.ended && !st.reset);  // one answer per stream, no trailers
        st.headers = true;
        st.ended = flags & NGHTTP2_FLAG_END_STREAM;
        block_.clear();
        blockStream_ = id;
        headerBlock(payload, flags & NGHTTP2_FLAG_END_HEADERS);
        break;
      }
      case NGHTTP2_CONTINUATION:
        TW_FUZZ_CHECK(continuationOf_ == id && (flags & ~NGHTTP2_FLAG_END_HEADERS) == 0);
        headerBlock(payload, flags & NGHTTP2_FLAG_END_HEADERS);
        break;
      case NGHTTP2_DATA: {
        TW_FUZZ_CHECK(clientStream(id) && (flags & ~NGHTTP2_FLAG_END_STREAM) == 0);
        auto& st = streams_[id];
        TW_FUZZ_CHECK(st.headers && !st.ended && !st.reset);
        st.data += payload.size();
        if (st.contentLength) TW_FUZZ_CHECK(st.data <= *st.contentLength);
        if (flags & NGHTTP2_FLAG_END_STREAM) {
          st.ended = true;
          TW_FUZZ_CHECK(!st.contentLength || st.data == *st.contentLength);
        }
        break;
      }
      default:
        TW_FUZZ_CHECK(!"the server sends no other frame type");
    }
  }

  static bool clientStream(std::uint32_t id) { return id != 0 && id % 2 == 1; }

  void headerBlock(std::string_view fragment, bool last) {
    block_.append(fragment);
    continuationOf_ = last ? 0 : blockStream_;
    if (!last) return;
    auto& st = streams_[blockStream_];
    const auto* in = reinterpret_cast<const std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    std::size_t fields = 0;
    for (;;) {
      nghttp2_nv nv;
      int inflateFlags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &inflateFlags, in, left, 1);
      TW_FUZZ_CHECK(n >= 0);  // the block decodes
      in += n;
      left -= static_cast<std::size_t>(n);
      if (inflateFlags & NGHTTP2_HD_INFLATE_EMIT) field(st, fields++, nv);
      if (inflateFlags & NGHTTP2_HD_INFLATE_FINAL) {
        nghttp2_hd_inflate_end_headers(inflater_);
        break;
      }
      TW_FUZZ_CHECK(left > 0 || (inflateFlags & NGHTTP2_HD_INFLATE_EMIT));
    }
    TW_FUZZ_CHECK(fields > 0 && st.date);
    if (st.status == 204 || st.status == 304) TW_FUZZ_CHECK(!st.contentLength && st.ended);
  }

  void field(streamState& st, std::size_t index, const nghttp2_nv& nv) {
    std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
    std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
    if (index == 0) {
      TW_FUZZ_CHECK(name == ":status" && value.size() == 3 && value[0] >= '2' && value[0] <= '5');
      st.status = std::atoi(std::string(value).c_str());
      return;
    }
    TW_FUZZ_CHECK(!name.empty() && name[0] != ':');
    for (char c : name) TW_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    for (char c : value) TW_FUZZ_CHECK(c != '\r' && c != '\n' && c != '\0');
    TW_FUZZ_CHECK(name != "connection" && name != "transfer-encoding" && name != "keep-alive" && name != "upgrade");
    if (name == "date") st.date = true;
    if (name == "content-length") {
      TW_FUZZ_CHECK(!st.contentLength);
      st.contentLength = std::strtoull(std::string(value).c_str(), nullptr, 10);
      TW_FUZZ_CHECK(std::to_string(*st.contentLength) == value);
    }
  }

  nghttp2_hd_inflater* inflater_ = nullptr;
  std::map<std::uint32_t, streamState> streams_;
  std::string block_;
  std::uint32_t blockStream_ = 0;
  std::uint32_t continuationOf_ = 0;
  std::size_t frames_ = 0;
  std::size_t bytes_ = 0;
};

// Scripted inputs (starting with the record separator 0x1e) are requests written as text and
// framed by nghttp2's own client, so that mutations reach the server's callbacks and handlers
// instead of ending at the frame parser. Each record separated by 0x1e is "name: value" lines,
// a blank line and the body; a record "~" resets the stream before it.
std::string scriptedBytes(std::string_view script) {
  nghttp2_session_callbacks* cbs = nullptr;
  TW_FUZZ_CHECK(nghttp2_session_callbacks_new(&cbs) == 0);
  nghttp2_session* client = nullptr;
  TW_FUZZ_CHECK(nghttp2_session_client_new(&client, cbs, nullptr) == 0);
  nghttp2_session_callbacks_del(cbs);
  nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);

  std::vector<std::string> bodies;  // the data sources point here until everything is sent
  auto records = fuzzing::split(script, 1 + static_cast<std::size_t>(std::count(script.begin(), script.end(), '\x1e')));
  bodies.reserve(records.size());
  std::int32_t last = 0;
  for (std::string_view record : records) {
    if (record == "~") {
      if (last > 0) nghttp2_submit_rst_stream(client, NGHTTP2_FLAG_NONE, last, NGHTTP2_CANCEL);
      continue;
    }
    std::string_view head = record, body;
    if (auto blank = record.find("\n\n"); blank != std::string_view::npos) {
      head = record.substr(0, blank);
      body = record.substr(blank + 2);
    }
    std::vector<std::string> keep;
    while (!head.empty()) {
      auto end = head.find('\n');
      std::string_view line = head.substr(0, end);
      head = end == std::string_view::npos ? std::string_view{} : head.substr(end + 1);
      if (line.empty()) continue;
      auto colon = line.find(": ", 1);
      keep.emplace_back(line.substr(0, colon));
      keep.emplace_back(colon == std::string_view::npos ? std::string_view{} : line.substr(colon + 2));
    }
    std::vector<nghttp2_nv> nva;
    for (std::size_t i = 0; i + 1 < keep.size(); i += 2)
      nva.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(keep[i].data()),
                               reinterpret_cast<std::uint8_t*>(keep[i + 1].data()), keep[i].size(), keep[i + 1].size(),
                               NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider provider{};
    bodies.emplace_back(body);
    provider.source.ptr = &bodies.back();
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      auto* rest = static_cast<std::string*>(source->ptr);
      std::size_t n = std::min(length, rest->size());
      std::memcpy(buf, rest->data(), n);
      rest->erase(0, n);
      if (rest->empty()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    auto id = nghttp2_submit_request(client, nullptr, nva.data(), nva.size(), body.empty() ? nullptr : &provider, nullptr);
    if (id > 0) last = id;
  }
  std::string bytes;
  for (;;) {
    const std::uint8_t* chunk = nullptr;
    auto n = nghttp2_session_mem_send(client, &chunk);
    if (n <= 0) break;
    bytes.append(reinterpret_cast<const char*>(chunk), static_cast<std::size_t>(n));
  }
  nghttp2_session_del(client);
  // The client's own magic is left out: the preface goes first anyway.
  constexpr std::size_t magic = 24;
  return bytes.size() >= magic ? bytes.substr(magic) : std::string();
}

// Piece sizes from the input's own hash, so that a run replays exactly.
class pieces {
 public:
  explicit pieces(std::string_view in) {
    for (unsigned char c : in) state_ = (state_ ^ c) * 1099511628211ull;
  }
  std::size_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    static constexpr std::size_t sizes[] = {1, 3, 9, 17, 64, 200, 1024, 16384};
    return sizes[state_ % std::size(sizes)];
  }

 private:
  std::uint64_t state_ = 1469598103934665603ull;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static harness h;
  auto& io = h.s.io();
  io.restart();
  const auto tasksBefore = liveTasks();
  std::string out;
  frameChecker frames;
  auto busy = asio::make_work_guard(io);  // polling an idle io_context would stop it
  {
    http2Session session(h.s, io.get_executor(), "192.0.2.1:40000");
    TW_FUZZ_CHECK(session.start());
    bool alive = true;
    // Like the connection: after a session error nothing more is written and the streams end.
    auto drain = [&] {
      io.poll();
      if (alive) alive = session.takeOutput(out, std::size_t(-1));
      if (!alive) session.close();
      frames.consume(out);
    };
    alive = session.receive(reinterpret_cast<const std::uint8_t*>(clientPreface.data()), clientPreface.size());
    TW_FUZZ_CHECK(alive);
    drain();
    std::string scripted;
    if (size > 0 && data[0] == 0x1e) {
      scripted = scriptedBytes(fuzzing::bytes(data + 1, size - 1));
      data = reinterpret_cast<const std::uint8_t*>(scripted.data());
      size = scripted.size();
    }
    pieces split(fuzzing::bytes(data, size));
    for (std::size_t at = 0; alive && at < size && session.wantRead();) {
      std::size_t n = std::min(split.next(), size - at);
      alive = session.receive(data + at, n);
      at += n;
      drain();
    }
    // Every request that reached the router is answered, or given up, by the write deadline.
    auto until = steadyClock::now() + h.limits.writeTimeout + std::chrono::seconds(1);
    while (session.pendingRequests() > 0 && steadyClock::now() < until) {
      io.run_one_for(std::chrono::milliseconds(20));
      drain();
    }
    TW_FUZZ_CHECK(session.pendingRequests() == 0);
    auto settle = [&] {
      for (std::size_t before = std::size_t(-1); alive && before != frames.seen();) {
        before = frames.seen();
        drain();
      }
    };
    settle();
    // The connection's clock long after: unfinished requests are reset, an idle session says
    // GOAWAY.
    if (alive) session.sweep(steadyClock::now() + h.limits.readTimeout + h.limits.idleTimeout);
    settle();
    frames.finish(out);
    auto& r = fuzzing::reach::get("http2_frames", "answered on a stream");
    ++r.inputs;
    bool any = false;
    for (const auto& [id, st] : frames.streams())
      if (st.status != 0) {
        any = true;
        ++r.statuses[st.status];
      }
    r.answered += any;
    session.close();  // the peer goes away
  }
  busy.reset();
  // With the session gone, every stream's handler ends: nothing is left to run.
  io.run_for(h.limits.writeTimeout + std::chrono::seconds(1));
  TW_FUZZ_CHECK(io.stopped());
  TW_FUZZ_CHECK(liveTasks() == tasksBefore);
  return 0;
}
