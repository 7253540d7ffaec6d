/*
 * Opens one blocking IPv4 connection in the constructor and moves raw bytes over it, with no
 * knowledge of HTTP. Failures are not thrown: connected_ keeps the result of connect, send stops
 * at the first error, and the reads return whatever had arrived.
 */
#include "raw_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tidewharf::testing {

rawClient::rawClient(std::uint16_t port, std::chrono::seconds timeout, const char* from) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{static_cast<time_t>(timeout.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Binding before connect fixes the source address; the port stays 0, so the kernel picks one.
  if (from) {
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

rawClient::~rawClient() { close(); }

void rawClient::send(std::string_view data) {
  while (!data.empty()) {
    auto n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string rawClient::readAll(bool* closedByPeer) {
  std::string out;
  char buf[8192];
  for (;;) {
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // A reset counts as closed by the peer too, whereas the receive timeout fails with EAGAIN and
    // gives false.
    if (closedByPeer) *closedByPeer = n == 0 || errno == ECONNRESET;
    return out;
  }
}

std::string rawClient::readUntil(std::string_view marker) {
  std::string out;
  char buf[8192];
  while (out.find(marker) == std::string::npos) {
    auto n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Peeking leaves pending data for the next read; EAGAIN means open but silent.
bool rawClient::closedByServer() const {
  char c;
  auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

void rawClient::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a later call, such as the destructor's, do nothing.
  fd_ = -1;
}

}  // namespace tidewharf::testing
