// The server's TLS context, set up once when listening starts, and the TLS stream over the
// connection's descriptor.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>

#include "files.hpp"
#include "server_impl.hpp"

namespace tidewharf {

namespace {

constexpr unsigned char alpnProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int selectProtocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                   unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, alpnProtocols, sizeof alpnProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;  // no common protocol: go on without ALPN (HTTP/1.1)
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string opensslReason() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : "unknown error";
}

}  // namespace

Result<void> configureTLS(asio::ssl::context& context, const tlsFiles& files) {
  SSL_CTX* ctx = context.native_handle();
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  // Whatever the socket holds is read at once, not a record header and then its body: about
  // half the receive calls of a new connection (nginx does the same).
  SSL_CTX_set_read_ahead(ctx, 1);
  if (SSL_CTX_set1_groups_list(ctx, "X25519:P-256:P-384:P-521") != 1) return fail("tls: " + opensslReason());
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return fail("tls: " + opensslReason());
  // One session ticket per full handshake (OpenSSL sends two unless told): a client resumes
  // with one, and every ticket costs an encryption and a record on each new connection.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, selectProtocol, nullptr);

  // Read first so that a missing or unreadable file reads "open PATH: reason".
  for (const auto& path : {files.certFile, files.keyFile})
    if (auto r = readFile(path, 1 << 20); !r) return std::unexpected(r.error());
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1)
    return fail("tls: failed to load certificate " + files.certFile + ": " + opensslReason());
  if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return fail("tls: failed to load private key " + files.keyFile + ": " + opensslReason());
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("tls: private key does not match public key");
  return {};
}

std::string negotiatedProtocol(tlsStream& s) {
  const unsigned char* data = nullptr;
  unsigned int len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &data, &len);
  return data ? std::string(reinterpret_cast<const char*>(data), len) : std::string();
}

// ---- the TLS stream ----

namespace {

using streamCore = tlsStream::core;

streamCore* coreOf(BIO* b) { return static_cast<streamCore*>(BIO_get_data(b)); }

// The descriptor is read through the socket object each time: once the socket is closed the
// BIO sees -1 (EBADF), never a number that a new connection may have been given meanwhile.
// send() with MSG_NOSIGNAL: a peer gone must not raise SIGPIPE.
int bioWrite(BIO* b, const char* data, std::size_t size, std::size_t* written) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(coreOf(b)->socket.native_handle(), data, size, MSG_NOSIGNAL);
  if (n >= 0) {
    *written = static_cast<std::size_t>(n);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(b);
  return 0;
}

int bioRead(BIO* b, char* data, std::size_t size, std::size_t* read) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(coreOf(b)->socket.native_handle(), data, size, 0);
  if (n > 0) {
    *read = static_cast<std::size_t>(n);
    return 1;
  }
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return 0;
}

// No BIO_CTRL_EOF: told of the end, OpenSSL would send an alert to a peer that has gone;
// without, an end with no close_notify is SSL_ERROR_SYSCALL with no errno.
long bioControl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* socketMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tidewharf socket");
    BIO_meth_set_write_ex(m, bioWrite);
    BIO_meth_set_read_ex(m, bioRead);
    BIO_meth_set_ctrl(m, bioControl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// The error of a failed OpenSSL call, as Asio's stream reports it: end of stream for
// close_notify, stream_truncated for a peer gone without it, otherwise the library's code.
boost::system::error_code failure(int code, int sysError) {
  boost::system::error_code ec;
  if (code == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (code == SSL_ERROR_SSL || code == SSL_ERROR_SYSCALL) {
    unsigned long e = ERR_get_error();
    if (e != 0 && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
      ec = asio::ssl::error::stream_truncated;
    else if (e != 0)
      ec = boost::system::error_code(static_cast<int>(e), asio::error::get_ssl_category());
    else if (sysError != 0)
      ec = boost::system::error_code(sysError, boost::system::system_category());
    else
      ec = asio::ssl::error::stream_truncated;
  } else {
    ec = asio::ssl::error::unspecified_system_error;
  }
  ERR_clear_error();
  return ec;
}

}  // namespace

tlsStream::tlsStream(tcp::socket socket, asio::ssl::context& context)
    : core_(std::make_shared<core>(std::move(socket), context)) {
  core_->self = core_;
}

tlsStream::~tlsStream() = default;

streamCore::core(tcp::socket s, asio::ssl::context& context)
    : socket(std::move(s)), timer(socket.get_executor()), ssl(SSL_new(context.native_handle())) {
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (!ssl) return;
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(ssl);
    ssl = nullptr;
    return;
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl, bio, bio);
  SSL_set_accept_state(ssl);
  // A write may return after some records, and is retried from a buffer that may have moved
  // (the operation's state moves with its handler).
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
}

streamCore::~core() {
  if (ssl) SSL_free(ssl);
}

// Workers share nothing but each thread's OpenSSL error queue: it is emptied before every
// call so that one connection's error is never read as another's.
streamCore::outcome streamCore::attempt(tlsStream::call c, void* data, std::size_t size, bool waited) {
  outcome r;
  if (!socket.is_open()) {
    r.ec = asio::error::bad_descriptor;
    return r;
  }
  if (!ssl) {
    r.ec = asio::error::no_memory;
    return r;
  }
  if (c == tlsStream::call::readable) {
    r.wait = !waited && SSL_has_pending(ssl) == 0;
    return r;
  }
  if ((c == tlsStream::call::read || c == tlsStream::call::write) && size == 0) return r;
  ERR_clear_error();
  errno = 0;
  int rv = 0;
  switch (c) {
    case tlsStream::call::handshake:
      rv = SSL_do_handshake(ssl);
      break;
    case tlsStream::call::read:
      rv = SSL_read_ex(ssl, data, size, &r.n);
      break;
    case tlsStream::call::write:
      rv = SSL_write_ex(ssl, data, size, &r.n);
      break;
    case tlsStream::call::shutdown:
      rv = SSL_shutdown(ssl);
      if (rv == 0) {  // ours is sent; now the peer's
        ERR_clear_error();
        rv = SSL_shutdown(ssl);
      }
      break;
    case tlsStream::call::readable:
      break;
  }
  if (rv == 1) return r;
  int sysError = errno;
  r.n = 0;
  int code = SSL_get_error(ssl, rv);
  switch (code) {
    case SSL_ERROR_WANT_READ:
      r.wait = true;
      r.want = asio::socket_base::wait_read;
      ERR_clear_error();
      return r;
    case SSL_ERROR_WANT_WRITE:
      r.wait = true;
      r.want = asio::socket_base::wait_write;
      ERR_clear_error();
      return r;
    default:
      r.ec = failure(code, sysError);
      return r;
  }
}

void streamCore::setDeadline(clock::time_point t) {
  for (int d = 0; d < 2; ++d)
    if (pending[d] == 0) due[d] = t;
}

void streamCore::watch(int direction) {
  auto t = due[direction];
  if (t != clock::time_point::max() && (!armed || t < timer.expiry())) arm(t);
}

boost::system::error_code streamCore::end(int direction, boost::system::error_code ec) {
  --pending[direction];
  if (timedOut[direction] && pending[direction] == 0) {
    timedOut[direction] = false;
    if (ec) return beast::error::timeout;
  }
  return ec;
}

void streamCore::arm(clock::time_point t) {
  armed = true;
  timer.expires_at(t);
  timer.async_wait([self = self](boost::system::error_code ec) {
    if (auto c = self.lock(); c && !ec) c->woke();
  });
}

// A deadline passed while an operation of its direction waited: closing the socket ends
// that operation and every later one. Otherwise the timer sleeps until the next deadline.
void streamCore::woke() {
  armed = false;
  auto now = clock::now();
  auto next = clock::time_point::max();
  for (int d = 0; d < 2; ++d) {
    if (pending[d] == 0 || due[d] == clock::time_point::max()) continue;
    if (due[d] <= now) {
      timedOut[d] = true;
      due[d] = clock::time_point::max();
      boost::system::error_code ec;
      socket.close(ec);
    } else {
      next = std::min(next, due[d]);
    }
  }
  if (next != clock::time_point::max() && socket.is_open()) arm(next);
}

}  // namespace tidewharf
