/*
 * Answers HTTP/1.1 requests on a unix socket from a table of scripted responses. An acceptor
 * thread polls the listening socket and starts a thread per connection, which cuts request heads
 * out of the byte stream, counts them, copies the matching response and writes it with its
 * scripted framing, delay, cut or hang. Routes, counters, open descriptors and the thread list are
 * shared under mu_, while stopping_ ends the loops. Shutdown has a fixed order: wake the
 * connections, join the acceptor, then join the connection threads.
 */
#include "fake_engine.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace tidewharf::testing {

namespace {

std::string reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 409: return "Conflict";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that went away
// into a false result instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts the hex size before each piece: a body of 10000 bytes becomes chunks of 2000 and 710 (8192
// and 1808 bytes). An empty body yields only the terminating zero chunk.
std::string chunked(const std::string& body) {
  std::string out;
  constexpr std::size_t piece = 8192;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    auto part = std::string_view(body).substr(at, piece);
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", part.size());
    out += size;
    out += part;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

// Without a '?', find returns npos and substr keeps the whole target.
std::string pathOf(const std::string& target) { return target.substr(0, target.find('?')); }

}  // namespace

fakeEngine::fakeEngine(std::string dir) : dir_(std::move(dir)) {
  if (dir_.empty()) {
    char tmpl[] = "/tmp/tw-fake-engine-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    ownDir_ = true;
  }
  sock_ = dir_ + "/engine.sock";
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the terminating zero, which the copy below includes.
  if (sock_.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, sock_.c_str(), sock_.size() + 1);
  ::unlink(sock_.c_str());
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 128) != 0)
    throw std::runtime_error("fake engine: bind/listen failed: " + std::string(std::strerror(errno)));
  acceptor_ = std::thread([this] { acceptLoop(); });
}

fakeEngine::~fakeEngine() {
  stop();
  // rmdir removes only an empty directory, so the socket file has to be unlinked by stop() first.
  if (ownDir_) ::rmdir(dir_.c_str());
}

// Replaces an earlier script for the same target; a request already being answered keeps the copy
// it took.
void fakeEngine::on(const std::string& target, fakeResponse r) {
  std::lock_guard lock(mu_);
  routes_[target] = std::move(r);
}

std::size_t fakeEngine::requests(const std::string& target) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(target);
  return it == counts_.end() ? 0 : it->second;
}

std::size_t fakeEngine::totalRequests() const {
  std::lock_guard lock(mu_);
  return total_;
}

std::size_t fakeEngine::connections() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

std::size_t fakeEngine::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

std::size_t fakeEngine::peakConnections() const {
  std::lock_guard lock(mu_);
  return peak_;
}

std::optional<fakeRequest> fakeEngine::lastRequest() const {
  std::lock_guard lock(mu_);
  return last_;
}

void fakeEngine::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // Only the first caller gets past the exchange. The flag is set under mu_, so acceptLoop,
    // which checks it again under that lock, cannot register a connection after the shutdowns
    // below.
    if (stopping_.exchange(true)) return;
    // Shutdown wakes a thread blocked on the socket but keeps the descriptor number taken until
    // serve closes it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_.notify_all();
  // Once the acceptor is joined, no more threads can be added and the swap below takes the
  // complete list.
  if (acceptor_.joinable()) acceptor_.join();
  {
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  // Joined without holding mu_, because serve locks it on its way out and would deadlock.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::unlink(sock_.c_str());
}

void fakeEngine::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 50 ms limit bounds how long a stop goes unnoticed while no client connects.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    ++accepted_;
    ++open_;
    peak_ = std::max(peak_, open_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { serve(fd); });
  }
}

// The caller holds mu_: the pointer leads into routes_, where on() may overwrite the response, so
// serve copies it before unlocking.
const fakeResponse* fakeEngine::find(const std::string& target) const {
  if (auto it = routes_.find(target); it != routes_.end()) return &it->second;
  if (auto it = routes_.find(pathOf(target)); it != routes_.end()) return &it->second;
  return nullptr;
}

void fakeEngine::serve(int fd) {
  std::string in;
  char buf[4096];
  bool keep = true;
  while (keep && !stopping_) {
    // Read one request head.
    std::size_t end;
    // Searches before reading, since in may already hold the next pipelined request left over from
    // the previous read.
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (stopping_) break;
      if (ready <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) {
        keep = false;
        break;
      }
      in.append(buf, static_cast<std::size_t>(n));
    }
    if (!keep || stopping_) break;
    fakeRequest req;
    req.head = in.substr(0, end + 4);
    in.erase(0, end + 4);
    auto line = req.head.substr(0, req.head.find("\r\n"));
    // For "GET /info?x=1 HTTP/1.1" the spaces are at 3 and 13, so the target is the 9 characters
    // from position 4.
    auto sp1 = line.find(' ');
    auto sp2 = line.find(' ', sp1 + 1);
    req.method = line.substr(0, sp1);
    req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);

    fakeResponse r;
    bool found;
    {
      std::lock_guard lock(mu_);
      ++total_;
      ++counts_[req.target];
      // A target with a query counts under both keys, so requests("/info") includes "/info?x=1",
      // while total_ rises once.
      if (pathOf(req.target) != req.target) ++counts_[pathOf(req.target)];
      last_ = req;
      auto* route = find(req.target);
      found = route != nullptr;
      if (found) r = *route;
    }
    if (!found) {
      r = fakeResponse::json("{\"message\":\"page not found\"}\n");
      r.status = 404;
    }

    // Waits for d (or for ever), the engine's stop, or the client going away; true when the
    // client is still there.
    auto waitStop = [&](std::optional<std::chrono::milliseconds> d) {
      // Waiting for ever is a deadline 24 hours away.
      auto until = std::chrono::steady_clock::now() + d.value_or(std::chrono::hours(24));
      std::unique_lock lock(mu_);
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        // Waits in 20 ms slices because nothing signals stopped_ when the client leaves; mu_ is
        // released during each slice, so other connections go on.
        stopped_.wait_for(lock, std::chrono::milliseconds(20));
        pollfd p{fd, POLLIN, 0};
        char c;
        // MSG_PEEK leaves the bytes of a following request in the socket; a result of 0 means the
        // client closed.
        if (::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return false;
      }
      return !stopping_;
    };
    if (r.delay.count() > 0 && !waitStop(r.delay)) break;
    if (r.hang) {
      waitStop(std::nullopt);
      break;
    }
    if (stopping_) break;

    std::string wire = r.frame == fakeResponse::framing::chunked ? chunked(r.body) : r.body;
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + (r.reason.empty() ? reasonOf(r.status) : r.reason) + "\r\n";
    for (auto& [k, v] : r.headers) head += k + ": " + v + "\r\n";
    switch (r.frame) {
      case fakeResponse::framing::contentLength: head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n"; break;
      case fakeResponse::framing::chunked: head += "Transfer-Encoding: chunked\r\n"; break;
      case fakeResponse::framing::closeDelimited: head += "Connection: close\r\n"; break;
    }
    if (r.close && r.frame != fakeResponse::framing::closeDelimited) head += "Connection: close\r\n";
    head += "\r\n";
    if (!sendAll(fd, head)) break;
    if (r.cutAfter) {
      // With a 10-byte body and cutAfter 4, the client sees Content-Length: 10 but gets 4 bytes; a
      // cut beyond the end sends everything.
      sendAll(fd, std::string_view(wire).substr(0, std::min(*r.cutAfter, wire.size())));
      if (r.hangAfterCut) waitStop(std::nullopt);
      break;
    }
    if (!sendAll(fd, wire)) break;
    if (r.close || r.frame == fakeResponse::framing::closeDelimited) break;
  }
  // The descriptor leaves fds_ before it is closed, both under mu_, so stop() cannot shut down a
  // number that has since been reused.
  std::lock_guard lock(mu_);
  std::erase(fds_, fd);
  --open_;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tidewharf::testing
