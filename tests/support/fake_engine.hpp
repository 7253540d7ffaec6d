#pragma once
// A scripted HTTP/1.1 engine on a unix socket, for the cases a real engine cannot show:
// errors, hangs, huge or cut bodies. It runs on its own threads (one per connection), so a
// test drives the client on its own io_context.
//
//   fakeEngine engine;                                  // socket in a fresh temp directory
//   engine.on("/info", fakeResponse::json(R"({"NCPU":2})"));
//   engine.on("/containers/json", fakeResponse::text(500, " boom \n"));
//   engine.on("/slow", fakeResponse::json("{}").withDelay(500ms));
//   ... engine.sock() ... engine.requests("/info") ... engine.connections() ...
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tidewharf::testing {

struct fakeResponse {
  enum class framing { contentLength, chunked, closeDelimited };

  int status = 200;
  std::string reason;  // empty: the standard phrase of status
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  framing frame = framing::contentLength;
  std::chrono::milliseconds delay{0};  // before the status line
  bool hang = false;                   // never answer (until the engine stops)
  // Send only this many body bytes (chunked: of the chunked encoding), then cut (close) or
  // hang; the header still announces the whole body.
  std::optional<std::size_t> cutAfter;
  bool hangAfterCut = false;
  bool close = false;  // close the connection after this response

  static fakeResponse json(std::string body) {
    fakeResponse r;
    r.body = std::move(body);
    r.headers = {{"Content-Type", "application/json"}};
    return r;
  }
  static fakeResponse text(int status, std::string body) {
    fakeResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static fakeResponse hanging() {
    fakeResponse r;
    r.hang = true;
    return r;
  }
  fakeResponse& withReason(std::string v) { reason = std::move(v); return *this; }
  fakeResponse& withHeader(std::string k, std::string v) { headers.emplace_back(std::move(k), std::move(v)); return *this; }
  fakeResponse& withFrame(framing f) { frame = f; return *this; }
  fakeResponse& withDelay(std::chrono::milliseconds d) { delay = d; return *this; }
  fakeResponse& cut(std::size_t bytes, bool thenHang = false) { cutAfter = bytes; hangAfterCut = thenHang; return *this; }
  fakeResponse& closing() { close = true; return *this; }
};

struct fakeRequest {
  std::string method;
  std::string target;
  std::string head;  // the whole request head as received, CRLFs included
};

class fakeEngine {
 public:
  // Listens on dir/engine.sock; an empty dir makes a fresh temporary directory.
  explicit fakeEngine(std::string dir = "");
  ~fakeEngine();
  fakeEngine(const fakeEngine&) = delete;
  fakeEngine& operator=(const fakeEngine&) = delete;

  const std::string& sock() const { return sock_; }

  // Scripts the answer for a request target: the exact target (path and query) wins over
  // the path alone; unknown targets get 404 with a small JSON message.
  void on(const std::string& target, fakeResponse r);

  std::size_t requests(const std::string& target) const;  // by exact target, or path alone
  std::size_t totalRequests() const;
  std::size_t connections() const;  // connections accepted so far
  std::size_t openConnections() const;
  std::size_t peakConnections() const;  // most connections open at the same time
  std::optional<fakeRequest> lastRequest() const;

  // Stops accepting, closes every connection, removes the socket file. Idempotent.
  void stop();

 private:
  void acceptLoop();
  void serve(int fd);
  const fakeResponse* find(const std::string& target) const;

  std::string dir_;
  bool ownDir_ = false;
  std::string sock_;
  int listenFd_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable stopped_;
  std::map<std::string, fakeResponse> routes_;
  std::map<std::string, std::size_t> counts_;
  std::size_t total_ = 0;
  std::size_t accepted_ = 0;
  std::size_t open_ = 0;
  std::size_t peak_ = 0;
  std::optional<fakeRequest> last_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace tidewharf::testing
