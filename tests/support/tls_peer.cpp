#include "tls_peer.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>

namespace tidewharf::testing {

tlsPeer::tlsPeer(std::uint16_t port, int maxVersion, std::string_view alpn, std::chrono::seconds timeout)
    : tcp_(port, timeout) {
  int one = 1;
  ::setsockopt(tcp_.fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (maxVersion != 0) SSL_CTX_set_max_proto_version(ctx_, maxVersion);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
  ssl_ = SSL_new(ctx_);
  if (!alpn.empty()) {
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  BIO* inner = nullptr;
  BIO_new_bio_pair(&inner, 1 << 20, &net_, 1 << 20);
  SSL_set_bio(ssl_, inner, inner);
  SSL_set_connect_state(ssl_);
}

tlsPeer::~tlsPeer() {
  SSL_free(ssl_);
  BIO_free(net_);
  SSL_CTX_free(ctx_);
}

bool tlsPeer::flush() {
  char out[16384];
  for (;;) {
    int n = BIO_read(net_, out, sizeof out);
    if (n <= 0) return true;
    for (int at = 0; at < n;) {
      auto part = ::send(tcp_.fd(), out + at, std::min<std::size_t>(segmentBytes, n - at), MSG_NOSIGNAL);
      if (part <= 0) return false;
      at += static_cast<int>(part);
    }
  }
}

bool tlsPeer::pull() {
  char in[16384];
  auto n = ::recv(tcp_.fd(), in, std::min(sizeof in, std::max<std::size_t>(readBytes, 1)), 0);
  if (n == 0) tcpEnded_ = true;
  if (n <= 0) return false;
  BIO_write(net_, in, static_cast<int>(n));
  return true;
}

bool tlsPeer::handshake() {
  for (;;) {
    int rv = SSL_do_handshake(ssl_);
    if (!flush()) return false;
    if (rv == 1) return true;
    if (SSL_get_error(ssl_, rv) != SSL_ERROR_WANT_READ || !pull()) return false;
  }
}

void tlsPeer::startHandshake() {
  SSL_do_handshake(ssl_);
  flush();
}

bool tlsPeer::send(std::string_view plain) {
  while (!plain.empty()) {
    auto n = std::min(plain.size(), std::max<std::size_t>(recordBytes, 1));
    if (SSL_write(ssl_, plain.data(), static_cast<int>(n)) <= 0) return false;
    plain.remove_prefix(n);
    if (!flush()) return false;
  }
  return true;
}

std::string tlsPeer::read(std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    int rv = SSL_read(ssl_, buf, static_cast<int>(std::min(sizeof buf, limit - out.size())));
    if (rv > 0) {
      out.append(buf, static_cast<std::size_t>(rv));
      continue;
    }
    int e = SSL_get_error(ssl_, rv);
    if (e == SSL_ERROR_ZERO_RETURN) closeNotify_ = true;
    flush();  // whatever OpenSSL answers (a key update, an alert)
    if (e != SSL_ERROR_WANT_READ || !pull()) break;
  }
  return out;
}

std::string tlsPeer::readUntil(std::string_view marker) {
  std::string out;
  while (out.find(marker) == std::string::npos) {
    auto more = read(1);
    if (more.empty()) break;
    out += more;
  }
  return out;
}

bool tlsPeer::renegotiate() {
  if (SSL_renegotiate(ssl_) != 1) return false;
  for (int i = 0; i < 100; ++i) {
    int rv = SSL_do_handshake(ssl_);
    if (!flush()) return false;
    if (rv == 1 && SSL_renegotiate_pending(ssl_) == 0) return true;
    if (rv <= 0 && SSL_get_error(ssl_, rv) != SSL_ERROR_WANT_READ) return false;
    // The server's answer comes as records to read.
    char buf[256];
    int r = SSL_read(ssl_, buf, sizeof buf);
    if (r <= 0 && SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ) return false;
    flush();
    if (r <= 0 && !pull()) return false;
    if (SSL_renegotiate_pending(ssl_) == 0) return true;
  }
  return false;
}

void tlsPeer::sendCloseNotify() {
  SSL_shutdown(ssl_);
  flush();
}

void tlsPeer::shutdownWrite() { ::shutdown(tcp_.fd(), SHUT_WR); }

}  // namespace tidewharf::testing
