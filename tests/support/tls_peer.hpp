#pragma once
// A TLS client of a loopback port that controls what reaches the wire, for what real
// clients do not do on purpose: records of a few bytes, records cut across TCP segments, a
// reader taking one byte at a time, a close without close_notify, renegotiation. OpenSSL
// runs over memory BIOs and the test moves the bytes.
#include <openssl/ssl.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "raw_client.hpp"

namespace tidewharf::testing {

class tlsPeer {
 public:
  // maxVersion: e.g. TLS1_2_VERSION (0: any); alpn: one protocol name ("" for none).
  explicit tlsPeer(std::uint16_t port, int maxVersion = 0, std::string_view alpn = "http/1.1",
                   std::chrono::seconds timeout = std::chrono::seconds(10));
  ~tlsPeer();
  tlsPeer(const tlsPeer&) = delete;
  tlsPeer& operator=(const tlsPeer&) = delete;

  // How bytes go out and come in: each TLS record carries at most recordBytes of the
  // plaintext, each send() at most segmentBytes of the ciphertext (TCP_NODELAY, so they
  // leave as segments of their own), each recv() takes at most readBytes.
  std::size_t recordBytes = 16384;
  std::size_t segmentBytes = 1 << 20;
  std::size_t readBytes = 16384;

  bool handshake();
  // Sends the ClientHello and goes no further: a handshake that stalls.
  void startHandshake();
  bool send(std::string_view plain);
  // Plaintext until limit bytes, close_notify, the end of the TCP stream or the timeout.
  std::string read(std::size_t limit = std::string::npos);
  // Plaintext until it holds marker (or as read() ends).
  std::string readUntil(std::string_view marker);
  // Why the last read ended.
  bool sawCloseNotify() const { return closeNotify_; }
  bool sawEnd() const { return tcpEnded_; }
  // Renegotiation as a TLS 1.2 client asks for it; true when it completed.
  bool renegotiate();
  void sendCloseNotify();
  // Ends the TCP stream (FIN) without close_notify.
  void shutdownWrite();
  rawClient& tcp() { return tcp_; }

 private:
  bool flush();
  bool pull();  // one recv into OpenSSL; false at the end or the timeout

  rawClient tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* net_ = nullptr;  // our side of the BIO pair
  bool closeNotify_ = false;
  bool tcpEnded_ = false;
};

}  // namespace tidewharf::testing
