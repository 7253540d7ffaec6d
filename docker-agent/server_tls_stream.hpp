#pragma once
// The server's TLS stream: OpenSSL reads and writes the connection's descriptor itself, and
// an operation that OpenSSL cannot finish yet waits in the worker's reactor until the socket
// is readable or writable, then tries again. There is no memory BIO pair and no copy buffer
// per connection, and with SSL_MODE_RELEASE_BUFFERS a connection waiting for its next
// request holds no record buffers either (Asio's ssl::stream keeps ~100 KiB per connection).
// The asynchronous operations meet Beast's stream requirements; deadlines work like
// beast::tcp_stream's (the socket is closed when one passes).
#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <type_traits>

namespace tidewharf {

namespace asio = boost::asio;

class tlsStream {
 public:
  using executor_type = asio::any_io_executor;
  using clock = std::chrono::steady_clock;

  // A server-side stream over an accepted socket (made non-blocking).
  tlsStream(asio::ip::tcp::socket socket, asio::ssl::context& context);
  ~tlsStream();
  tlsStream(const tlsStream&) = delete;
  tlsStream& operator=(const tlsStream&) = delete;

  executor_type get_executor() { return core_->socket.get_executor(); }
  asio::ip::tcp::socket& socket() { return core_->socket; }
  SSL* native_handle() { return core_->ssl; }
  // Decrypted bytes wait inside OpenSSL: a read completes without the socket.
  bool pending() const { return core_->ssl && SSL_has_pending(core_->ssl) != 0; }

  // A deadline for the operations of each direction that has none waiting, as with
  // beast::tcp_stream: when it passes while one waits, the socket is closed and the
  // operation fails with beast::error::timeout.
  void expires_after(clock::duration d) { core_->setDeadline(clock::now() + d); }
  void expires_never() { core_->setDeadline(clock::time_point::max()); }

  // Completes once bytes can be read without waiting: decrypted bytes are buffered, or the
  // socket is readable. A connection between requests waits with this and takes its read
  // buffer only when the next request begins to arrive.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return start<void(boost::system::error_code)>(call::readable, asio::mutable_buffer(), std::forward<Token>(token));
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return start<void(boost::system::error_code)>(call::handshake, asio::mutable_buffer(), std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(boost::system::error_code)>(call::shutdown, asio::mutable_buffer(), std::forward<Token>(token));
  }

  // Reads into the first non-empty buffer; end of stream (close_notify) is asio::error::eof,
  // a peer gone without it asio::ssl::error::stream_truncated.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return start<void(boost::system::error_code, std::size_t)>(call::read, firstOf<asio::mutable_buffer>(buffers),
                                                               std::forward<Token>(token));
  }

  // Writes the first non-empty buffer, or several small ones gathered into one record.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    auto first = firstOf<asio::const_buffer>(buffers);
    std::string gathered;
    if (first.size() < gatherBytes && asio::buffer_size(buffers) > first.size()) {
      gathered.resize(std::min(asio::buffer_size(buffers), gatherBytes));
      gathered.resize(asio::buffer_copy(asio::buffer(gathered), buffers));
    }
    return start<void(boost::system::error_code, std::size_t)>(call::write, first, std::forward<Token>(token),
                                                               std::move(gathered));
  }

  enum class call { handshake, read, write, shutdown, readable };

  // One connection's state where the socket BIO and the deadline timer can reach it.
  struct core {
    core(asio::ip::tcp::socket s, asio::ssl::context& context);
    ~core();

    // One try of c; want is set when it must wait for the socket first.
    struct outcome {
      boost::system::error_code ec;
      std::size_t n = 0;
      bool wait = false;
      asio::socket_base::wait_type want = asio::socket_base::wait_read;
    };
    outcome attempt(call c, void* data, std::size_t size, bool waited);

    void setDeadline(clock::time_point t);
    // An operation of direction (0 reading, 1 writing) begins, waits for the socket, ends;
    // end gives its result, a timeout when its deadline passed.
    void begin(int direction) { ++pending[direction]; }
    void watch(int direction);
    boost::system::error_code end(int direction, boost::system::error_code ec);
    void arm(clock::time_point t);
    void woke();

    asio::ip::tcp::socket socket;
    asio::steady_timer timer;
    SSL* ssl = nullptr;
    std::weak_ptr<core> self;
    std::array<clock::time_point, 2> due{clock::time_point::max(), clock::time_point::max()};
    std::array<int, 2> pending{0, 0};
    std::array<bool, 2> timedOut{false, false};
    bool armed = false;
  };

 private:
  static constexpr std::size_t gatherBytes = 16384;

  template <class Buffer, class Buffers>
  static Buffer firstOf(const Buffers& buffers) {
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it)
      if (Buffer b(*it); b.size() != 0) return b;
    return Buffer();
  }

  // One operation: tries, waits for the socket when OpenSSL asks, tries again. A result
  // known at once is posted, never given inside the initiating call. counted: the completion
  // carries a byte count.
  template <class Buffer, bool counted>
  struct op {
    core& c;
    call what;
    Buffer buffer;
    std::string gathered;  // small buffers written as one record (OpenSSL may see it move)
    bool waited = false;
    bool done = false;
    boost::system::error_code result{};
    std::size_t bytes = 0;

    int direction() const { return what == call::write ? 1 : 0; }

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (done) return finish(self);
      if (!waited) {
        self.reset_cancellation_state(asio::enable_total_cancellation());
        c.begin(direction());
      } else if (ec) {
        result = ec;
        return finish(self);
      }
      auto r = gathered.empty() ? c.attempt(what, const_cast<void*>(static_cast<const void*>(buffer.data())),
                                            buffer.size(), waited)
                                : c.attempt(what, gathered.data(), gathered.size(), waited);
      if (r.wait) {
        waited = true;
        c.watch(direction());
        c.socket.async_wait(r.want, std::move(self));
        return;
      }
      result = r.ec;
      bytes = r.n;
      if (waited) return finish(self);
      done = true;
      asio::post(c.socket.get_executor(), std::move(self));
    }

    template <class Self>
    void finish(Self& self) {
      result = c.end(direction(), result);
      if constexpr (counted)
        self.complete(result, bytes);
      else
        self.complete(result);
    }
  };

  template <class Signature, class Buffer, class Token>
  auto start(call what, Buffer buffer, Token&& token, std::string gathered = {}) {
    constexpr bool counted = !std::is_same_v<Signature, void(boost::system::error_code)>;
    return asio::async_compose<Token, Signature>(op<Buffer, counted>{*core_, what, buffer, std::move(gathered)},
                                                 token, core_->socket);
  }

  std::shared_ptr<core> core_;
};

}  // namespace tidewharf
