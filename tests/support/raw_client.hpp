#pragma once
// A blocking TCP client of a loopback port for what curl cannot send (pipelining, broken
// requests, connections held open), optionally from a chosen loopback source address.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tidewharf::testing {

class rawClient {
 public:
  // from: the loopback address to connect from (127.0.0.2 and so on are distinct clients).
  // Reads give up after timeout without data.
  explicit rawClient(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(10),
                     const char* from = nullptr);
  ~rawClient();
  rawClient(const rawClient&) = delete;
  rawClient& operator=(const rawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }  // for a TLS session on top
  void send(std::string_view data);
  // Reads until the server closes (or the receive timeout); closedByPeer tells which.
  std::string readAll(bool* closedByPeer = nullptr);
  // Reads until the text holds the marker (or the server closes, or the timeout).
  std::string readUntil(std::string_view marker);
  // The server has closed the connection (checked without waiting).
  bool closedByServer() const;
  void close();

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace tidewharf::testing
