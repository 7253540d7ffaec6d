// Host addresses against real parts: interfaces in a network namespace made for the test
// (root only), and the public lookup against a local HTTPS echo server on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "network.hpp"

using namespace tidewharf;
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

// Runs the coroutine on a one-thread io_context until everything it started finishes.
template <class F>
void runAsync(F f) {
  asio::io_context io;
  std::exception_ptr failure;
  asio::co_spawn(io, f(), [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// ---- a network namespace with the interfaces of a typical container host ----

class namespaceTest : public ::testing::Test {
 protected:
  static inline std::string ns;

  static void SetUpTestSuite() {
    if (geteuid() != 0 || sh("command -v ip >/dev/null 2>&1") != 0) return;
    ns = "tw-net-" + std::to_string(getpid());
    const std::string x = "ip -n " + ns + " ";
    if (sh("ip netns add " + ns) != 0) {
      ADD_FAILURE() << "ip netns add failed";
      return;
    }
    // Dummy links where the kernel has the module, else ifb links (the same for this purpose:
    // a name, flags and addresses).
    std::string kind = sh(x + "link add twprobe type dummy 2>/dev/null") == 0 ? "dummy" : "ifb";
    sh(x + "link del twprobe 2>/dev/null");
    std::vector<std::string> steps = {
        x + "link set lo up",
        x + "link add eth0 type " + kind,
        x + "link add eth1 type " + kind,
        x + "link add eth2 type " + kind,
        x + "link add wlan0 type " + kind,
        x + "link add docker0 type " + kind,
        x + "link add br-1234 type " + kind,
        x + "link add virbr0 type " + kind,
        x + "link add podman1 type " + kind,
        x + "link add cni0 type " + kind,
        x + "link add cni-podman0 type " + kind,
        x + "link add Docker_gwbridge type " + kind,
        x + "link add vethabc type veth peer name vethpeer",
        x + "addr add 192.168.1.10/24 dev eth0",
        x + "addr add 2001:db8:1::10/64 dev eth0 nodad",
        x + "addr add fe80::1/64 dev eth0 nodad",
        x + "addr add 203.0.113.7/24 dev eth1",
        x + "addr add 192.168.1.9/32 dev eth1",
        x + "addr add 10.2.2.2/24 dev eth2",
        x + "addr add 100.64.1.1/10 dev wlan0",
        x + "addr add 10.0.0.9/24 dev wlan0",
        x + "addr add 10.0.0.10/24 dev wlan0",
        x + "addr add 172.17.0.1/16 dev docker0",
        x + "addr add 172.18.0.1/16 dev br-1234",
        x + "addr add 192.168.122.1/24 dev virbr0",
        x + "addr add 10.89.0.1/24 dev podman1",
        x + "addr add fd00:89::1/64 dev podman1 nodad",
        x + "addr add 10.88.0.1/16 dev cni0",
        x + "addr add 10.90.0.1/24 dev cni-podman0",
        x + "addr add 172.19.0.1/16 dev Docker_gwbridge",
        x + "addr add 10.200.0.1/24 dev vethabc",
    };
    for (const char* up : {"eth0", "eth1", "wlan0", "docker0", "br-1234", "virbr0", "podman1", "cni0",
                           "cni-podman0", "Docker_gwbridge", "vethabc", "vethpeer"})
      steps.push_back(x + "link set " + up + " up");  // eth2 stays down
    for (const auto& s : steps)
      if (sh(s) != 0) {
        ADD_FAILURE() << "namespace set-up failed: " << s;
        return;
      }
  }

  static void TearDownTestSuite() {
    if (!ns.empty()) sh("ip netns del " + ns);
  }

  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespace tests need root";
    if (ns.empty()) GTEST_SKIP() << "the ip command is missing";
  }

  // Runs fn on a thread that has entered the namespace (a network namespace is per thread).
  template <class F>
  static void inNamespace(F fn) {
    std::string failure;
    std::thread t([&] {
      int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        failure = "setns failed";
        if (fd >= 0) ::close(fd);
        return;
      }
      ::close(fd);
      fn();
    });
    t.join();
    ASSERT_EQ(failure, "");
  }
};

TEST_F(namespaceTest, InterfaceAndBridgeLists) {
  std::vector<hostAddress> local, bridges;
  inNamespace([&] {
    local = localHostAddresses();
    bridges = bridgeHostAddresses();
  });
  // Byte-wise order: "10.0.0.10" before "10.0.0.9"; "192.168..." before "2001:...".
  EXPECT_EQ(local, (std::vector<hostAddress>{{"10.88.0.1", "interface", "cni0", "private"},
                                             {"192.168.1.10", "interface", "eth0", "private"},
                                             {"2001:db8:1::10", "interface", "eth0", "public"},
                                             {"192.168.1.9", "interface", "eth1", "private"},
                                             {"203.0.113.7", "interface", "eth1", "public"},
                                             {"10.0.0.10", "interface", "wlan0", "private"},
                                             {"10.0.0.9", "interface", "wlan0", "private"},
                                             {"100.64.1.1", "interface", "wlan0", "public"}}));
  EXPECT_EQ(bridges, (std::vector<hostAddress>{{"172.19.0.1", "bridge", "Docker_gwbridge", "private"},
                                               {"172.18.0.1", "bridge", "br-1234", "private"},
                                               {"10.90.0.1", "bridge", "cni-podman0", "private"},
                                               {"172.17.0.1", "bridge", "docker0", "private"},
                                               {"10.89.0.1", "bridge", "podman1", "private"},
                                               {"fd00:89::1", "bridge", "podman1", "private"},
                                               {"192.168.122.1", "bridge", "virbr0", "private"}}));
}

TEST_F(namespaceTest, ProcFilesAgreeWithInterfaceList) {
  // The fallback reads the same kernel state through /proc; this thread's view of it is
  // /proc/thread-self/net.
  std::vector<hostAddress> fromList, fromProc, bridgesFromList, bridgesFromProc;
  inNamespace([&] {
    fromList = localHostAddresses();
    bridgesFromList = bridgeHostAddresses();
    auto proc = procAddresses("/proc/thread-self/net");
    fromProc = procInterfaceAddresses(proc, false, "interface");
    bridgesFromProc = procInterfaceAddresses(proc, true, "bridge");
  });
  // 192.168.1.9/32 on eth1 lies inside eth0's 192.168.1.0/24 route: the proc fallback can
  // only tie an address to an interface by the routes, so it lands on eth0 there.
  std::vector<hostAddress> want = fromList;
  for (auto& a : want)
    if (a.IP == "192.168.1.9") a.Interface = "eth0";
  sortHostAddresses(want);
  EXPECT_EQ(fromProc, want);
  EXPECT_EQ(bridgesFromProc, bridgesFromList);
}

TEST_F(namespaceTest, RouteProbeAndDetection) {
  std::string before, after;
  addressDetection detection;
  inNamespace([&] {
    before = routeIP();  // no default route yet
    if (sh("ip -n " + ns + " route add default via 203.0.113.1 dev eth1") != 0) return;
    after = routeIP();
    ipDetector d;
    config cfg;  // no lookup URL, no override
    const context ctx = context::background();
    runAsync([&]() -> awaitable<void> { detection = co_await detectedAddresses(ctx, d, cfg); });
    sh("ip -n " + ns + " route del default");
  });
  EXPECT_EQ(before, "");
  EXPECT_EQ(after, "203.0.113.7");
  ASSERT_EQ(detection.addresses.size(), 15u);
  EXPECT_EQ(detection.publicIP, "203.0.113.7");
  EXPECT_EQ(detection.publicIPSource, "route");
  EXPECT_EQ(detection.addresses[4], (hostAddress{"203.0.113.7", "interface,route", "eth1", "public"}));
  EXPECT_EQ(detection.addresses[8], (hostAddress{"172.19.0.1", "bridge", "Docker_gwbridge", "private"}));
  EXPECT_EQ(detection.addresses.back(), (hostAddress{"192.168.122.1", "bridge", "virbr0", "private"}));
}

TEST_F(namespaceTest, AdvertiseOverrideWins) {
  addressDetection detection;
  inNamespace([&] {
    ipDetector d;
    config cfg;
    cfg.AdvertiseIP = " 10.0.0.9 ";
    const context ctx = context::background();
    runAsync([&]() -> awaitable<void> { detection = co_await detectedAddresses(ctx, d, cfg); });
  });
  EXPECT_EQ(detection.publicIP, "10.0.0.9");
  EXPECT_EQ(detection.publicIPSource, "override");
  auto it = std::find_if(detection.addresses.begin(), detection.addresses.end(),
                         [](const hostAddress& a) { return a.IP == "10.0.0.9"; });
  ASSERT_NE(it, detection.addresses.end());
  EXPECT_EQ(it->Source, "interface,override");
  EXPECT_EQ(it->Interface, "wlan0");
}

// ---- the public lookup against local echo servers and a proxy ----

// Certificates made for the test: a CA, and servers' certificates that it signed or that
// do not verify.
struct testCertificates {
  std::string dir, ca, good, goodKey, wrongHost, wrongHostKey, expired, expiredKey, selfSigned, selfSignedKey;

  explicit testCertificates(const std::string& d) : dir(d) {
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    ca = dir + "/ca.crt";
    run("openssl req -x509 " + ec + "-days 1 -subj /CN=tw-test-ca -addext basicConstraints=critical,CA:TRUE "
        "-addext keyUsage=critical,keyCertSign -keyout " + dir + "/ca.key -out " + ca);
    good = leaf("good", "IP:127.0.0.1,DNS:localhost,DNS:echo.test", 1);
    wrongHost = leaf("wrong-host", "DNS:other.test", 1);
    expired = leaf("expired", "IP:127.0.0.1,DNS:localhost,DNS:echo.test", -1);
    goodKey = dir + "/good.key";
    wrongHostKey = dir + "/wrong-host.key";
    expiredKey = dir + "/expired.key";
    selfSigned = dir + "/self.crt";
    selfSignedKey = dir + "/self.key";
    run("openssl req -x509 " + ec + "-days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        selfSignedKey + " -out " + selfSigned);
  }

  static void run(const std::string& cmd) {
    if (sh(cmd + " >/dev/null 2>&1") != 0) throw std::runtime_error("failed: " + cmd);
  }

  std::string leaf(const std::string& name, const std::string& san, int days) {
    const std::string base = dir + "/" + name;
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=" + name + " -keyout " +
        base + ".key -out " + base + ".csr");
    std::ofstream(base + ".ext") << "subjectAltName=" << san << "\n";
    run("openssl x509 -req -in " + base + ".csr -CA " + ca + " -CAkey " + dir + "/ca.key -CAcreateserial -days " +
        std::to_string(days) + " -extfile " + base + ".ext -out " + base + ".crt");
    return base + ".crt";
  }
};

// Sets or unsets an environment variable for the life of the guard.
class envGuard {
 public:
  envGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~envGuard() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  envGuard(const envGuard&) = delete;
  envGuard& operator=(const envGuard&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Reads from fd until the header block is complete (or the peer stops).
template <class Read>
std::string readHeaderBlock(Read read) {
  std::string req;
  char buf[4096];
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
    int n = read(buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<std::size_t>(n));
  }
  return req;
}

int listenLoopback(unsigned short& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("listen failed");
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Thread per connection, stopped together; shared by the echo server and the proxy.
class loopbackServer {
 public:
  loopbackServer() { fd_ = listenLoopback(port_); }
  virtual ~loopbackServer() = default;
  unsigned short port() const { return port_; }

 protected:
  void start() {
    acceptor_ = std::thread([this] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::lock_guard lock(mu_);
        if (stop_) {
          ::close(c);
          return;
        }
        workers_.emplace_back([this, c] {
          serve(c);
          ::close(c);
        });
      }
    });
  }
  // Subclasses call this first in their destructor.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stop_) return;
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }
  // Waits d, or less when the server stops; true when it stops.
  bool pause(std::chrono::milliseconds d) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [this] { return stop_; });
  }
  virtual void serve(int c) = 0;

  std::mutex mu_;

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::condition_variable cv_;
  bool stop_ = false;
};

// A small HTTP/1.1 server on 127.0.0.1, with TLS when given a certificate. The path picks
// the answer; it counts requests and keeps the last request's header block and SNI.
class echoServer : public loopbackServer {
 public:
  echoServer(const std::string& cert = "", const std::string& key = "") {
    if (!cert.empty()) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      if (SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
          SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("certificate load failed");
    }
    start();
  }
  ~echoServer() override {
    stop();
    if (ctx_) SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port()) + path;
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }
  std::string lastServerName() {
    std::lock_guard lock(mu_);
    return lastServerName_;
  }
  // GET path answers 302 with this Location.
  void redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(mu_);
    redirects_[path] = location;
  }

 private:
  void serve(int c) override {
    SSL* ssl = nullptr;
    if (ctx_) {
      ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
      }
    }
    auto read = [&](char* buf, int n) { return ssl ? SSL_read(ssl, buf, n) : static_cast<int>(::recv(c, buf, n, 0)); };
    std::string req = readHeaderBlock(read);
    std::string path = req.substr(req.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string location;
    {
      std::lock_guard lock(mu_);
      ++counts_[path];
      lastHeaders_ = req;
      const char* sni = ssl ? SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name) : nullptr;
      lastServerName_ = sni ? sni : "";
      if (auto it = redirects_.find(path); it != redirects_.end()) location = it->second;
    }
    auto write = [&](const std::string& all) {
      for (std::size_t off = 0; off < all.size();) {
        int chunk = static_cast<int>(std::min<std::size_t>(all.size() - off, 16384));
        int n = ssl ? SSL_write(ssl, all.data() + off, chunk)
                    : static_cast<int>(::send(c, all.data() + off, static_cast<std::size_t>(chunk), MSG_NOSIGNAL));
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
    respond(write, path, location);
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
  }

  template <class Write>
  static void send(Write& write, int status, const std::string& body, const std::string& extra = "") {
    write("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n" + extra + "\r\n" + body);
  }

  template <class Write>
  void respond(Write& write, const std::string& path, const std::string& location) {
    if (!location.empty()) return send(write, 302, "", "Location: " + location + "\r\n");
    if (path == "/ok") return send(write, 200, "203.0.113.9\n");
    if (path == "/private") return send(write, 200, "  10.1.2.3\r\n");
    if (path == "/500") return send(write, 500, "203.0.113.9\n");
    if (path == "/html") return send(write, 200, "<html><body>203.0.113.9</body></html>\n");
    if (path == "/redirect") return send(write, 302, "", "Location: /ok\r\n");
    if (path == "/big") return send(write, 200, "203.0.113.9" + std::string(1 << 20, 'x'));
    if (path == "/big-padded") return send(write, 200, "203.0.113.9" + std::string(117, ' ') + std::string(1 << 20, 'x'));
    // /chain/N answers with a redirect to /chain/N-1, and /chain/0 with the address;
    // /slow-chain/N does the same after 300 ms each.
    for (std::string prefix : {"/chain/", "/slow-chain/"}) {
      if (!path.starts_with(prefix)) continue;
      if (prefix == "/slow-chain/" && pause(std::chrono::milliseconds(300))) return;
      int n = std::stoi(path.substr(prefix.size()));
      if (n == 0) return send(write, 200, "203.0.113.9\n");
      return send(write, 302, "", "Location: " + prefix + std::to_string(n - 1) + "\r\n");
    }
    if (path == "/dir/relative") return send(write, 301, "", "Location: ../ok\r\n");
    if (path == "/to-ftp") return send(write, 302, "", "Location: ftp://127.0.0.1/ok\r\n");
    if (path == "/slow") {
      if (pause(std::chrono::milliseconds(300))) return;
      return send(write, 200, "198.51.100.3\n");
    }
    if (path == "/hang") {  // never answers; released when the server stops
      pause(std::chrono::seconds(20));
      return;
    }
    send(write, 404, "not found\n");
  }

  SSL_CTX* ctx_ = nullptr;
  std::map<std::string, int> counts_;
  std::map<std::string, std::string> redirects_;
  std::string lastHeaders_, lastServerName_;
};

// An HTTP proxy on 127.0.0.1 that sends everything to one upstream port on 127.0.0.1,
// whatever host a request names: absolute-form requests are passed on in origin form,
// CONNECT opens a tunnel. It keeps the request lines and the last header block, and can
// wait before it answers.
class proxyServer : public loopbackServer {
 public:
  explicit proxyServer(unsigned short upstream, std::chrono::milliseconds delay = {})
      : upstream_(upstream), delay_(delay) {
    start();
  }
  ~proxyServer() override { stop(); }

  std::vector<std::string> requestLines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  std::string lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }

 private:
  void serve(int c) override {
    std::string req = readHeaderBlock([&](char* buf, int n) { return static_cast<int>(::recv(c, buf, n, 0)); });
    std::string line = req.substr(0, req.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      lines_.push_back(line);
      lastHeaders_ = req;
    }
    if (delay_.count() && pause(delay_)) return;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(upstream_);
    if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(up);
      return;
    }
    auto sendAll = [](int fd, const std::string& data) {
      for (std::size_t off = 0; off < data.size();) {
        auto n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
      }
    };
    if (line.rfind("CONNECT ", 0) == 0) {
      sendAll(c, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      // "GET http://host[:port]/path HTTP/1.1" becomes "GET /path HTTP/1.1".
      auto scheme = req.find("://");
      auto path = req.find('/', scheme + 3);
      sendAll(up, "GET " + req.substr(path));
    }
    pollfd fds[2] = {{c, POLLIN, 0}, {up, POLLIN, 0}};
    char buf[16384];
    while (::poll(fds, 2, 5000) > 0) {
      bool done = false;
      for (int i = 0; i < 2 && !done; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        auto n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) done = true;
        else sendAll(fds[1 - i].fd, std::string(buf, static_cast<std::size_t>(n)));
      }
      if (done) break;
    }
    ::close(up);
  }

  unsigned short upstream_;
  std::chrono::milliseconds delay_;
  std::vector<std::string> lines_;
  std::string lastHeaders_;
};

class publicLookupTest : public ::testing::Test {
 protected:
  static inline std::string certDir;
  static inline std::unique_ptr<testCertificates> certs;

  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);  // the servers write to clients that stopped reading
    char tmpl[] = "/tmp/tw-echo-XXXXXX";
    certDir = mkdtemp(tmpl);
    certs = std::make_unique<testCertificates>(certDir);
  }
  static void TearDownTestSuite() {
    certs.reset();
    fs::remove_all(certDir);
  }

  void SetUp() override { server_ = std::make_unique<echoServer>(certs->good, certs->goodKey); }
  void TearDown() override { server_.reset(); }

  static std::string lookup(const std::string& url, const context& ctx = context::background()) {
    std::string result = "unset";
    runAsync([&]() -> awaitable<void> { result = co_await publicIPFromURL(ctx, url); });
    return result;
  }

  // The test's CA is the trust store, and no proxy is set.
  envGuard trust_{"SSL_CERT_FILE", certs->ca.c_str()};
  envGuard noDir_{"SSL_CERT_DIR", nullptr};
  envGuard p1_{"HTTP_PROXY", nullptr}, p2_{"http_proxy", nullptr}, p3_{"HTTPS_PROXY", nullptr},
      p4_{"https_proxy", nullptr}, p5_{"NO_PROXY", nullptr}, p6_{"no_proxy", nullptr};
  std::unique_ptr<echoServer> server_;
};

TEST_F(publicLookupTest, Answers) {
  struct Case { const char* path; const char* want; } cases[] = {
      {"/ok", "203.0.113.9"},          {"/private", "10.1.2.3"},   {"/500", ""},
      {"/html", ""},                   {"/redirect", "203.0.113.9"}, {"/big", ""},
      {"/big-padded", "203.0.113.9"},  {"/missing", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(server_->url(c.path)), c.want) << c.path;
  EXPECT_EQ(server_->requests("/redirect"), 1);
  EXPECT_EQ(server_->requests("/ok"), 2);  // direct and through the redirect
}

TEST_F(publicLookupTest, AddsNoHeaderOfItsOwn) {
  ASSERT_EQ(lookup(server_->url("/ok")), "203.0.113.9");
  std::string h = server_->lastHeaders();
  std::string lower;
  for (char c : h) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_EQ(lower.find("user-agent:"), std::string::npos) << h;
  EXPECT_EQ(lower.find("authorization:"), std::string::npos) << h;
  EXPECT_EQ(h.rfind("GET /ok HTTP/1.1\r\n", 0), 0u) << h;
}

TEST_F(publicLookupTest, RefusesBadURLs) {
  for (const char* bad : {"", "not a url", "file:///etc/hostname", "ftp://127.0.0.1/x", "https://[::1", "https:///ok",
                          "http://127.0.0.1:99999/ok"})
    EXPECT_EQ(lookup(bad), "") << bad;
}

TEST_F(publicLookupTest, VerifiesTheServerCertificate) {
  // Signed by the test's CA, found through SSL_CERT_FILE; by name too (SNI sent for names
  // only).
  EXPECT_EQ(lookup(server_->url("/ok")), "203.0.113.9");
  EXPECT_EQ(server_->lastServerName(), "");
  EXPECT_EQ(lookup("https://localhost:" + std::to_string(server_->port()) + "/ok"), "203.0.113.9");
  EXPECT_EQ(server_->lastServerName(), "localhost");
  EXPECT_EQ(server_->requests("/ok"), 2);

  // Through SSL_CERT_DIR as well, when the file is elsewhere.
  {
    const std::string dir = certDir + "/hashed";
    fs::create_directories(dir);
    fs::copy_file(certs->ca, dir + "/ca.pem", fs::copy_options::overwrite_existing);
    ASSERT_EQ(sh("openssl rehash " + dir + " >/dev/null 2>&1"), 0);
    envGuard file("SSL_CERT_FILE", (certDir + "/missing.pem").c_str());
    envGuard hashed("SSL_CERT_DIR", dir.c_str());
    EXPECT_EQ(lookup(server_->url("/ok")), "203.0.113.9");
  }

  // The system's trust store alone does not know the test's CA.
  {
    envGuard system("SSL_CERT_FILE", nullptr);
    EXPECT_EQ(lookup(server_->url("/ok")), "");
  }

  struct Case { const char* name; std::string cert, key; } cases[] = {
      {"self-signed", certs->selfSigned, certs->selfSignedKey},
      {"wrong host name", certs->wrongHost, certs->wrongHostKey},
      {"expired", certs->expired, certs->expiredKey},
  };
  for (const auto& c : cases) {
    echoServer bad(c.cert, c.key);
    EXPECT_EQ(lookup(bad.url("/ok")), "") << c.name;
    EXPECT_EQ(bad.requests("/ok"), 0) << c.name;  // nothing was sent over the connection
  }
}

TEST_F(publicLookupTest, FollowsRedirects) {
  echoServer plain;
  server_->redirect("/to-plain", plain.url("/ok"));
  server_->redirect("/to-plain-upper", "HTTP" + plain.url("/ok").substr(4));
  plain.redirect("/to-tls", server_->url("/ok"));
  plain.redirect("/to-plain-again", plain.url("/ok"));
  server_->redirect("/via-plain", plain.url("/to-tls"));
  struct Case { echoServer& from; std::string path; const char* want; } cases[] = {
      {*server_, "/chain/10", "203.0.113.9"},    // ten redirects are followed
      {*server_, "/chain/11", ""},               // the eleventh is not
      {*server_, "/dir/relative", "203.0.113.9"},  // "../ok" against /dir/relative
      // Downgrades are refused: whoever sits on the plain hop would choose the address.
      {*server_, "/to-plain", ""},
      {*server_, "/to-plain-upper", ""},
      {*server_, "/via-plain", ""},
      {*server_, "/to-ftp", ""},
      {plain, "/to-tls", "203.0.113.9"},         // http to https: an upgrade is followed
      {plain, "/to-plain-again", "203.0.113.9"},  // an http URL the operator chose stays allowed
  };
  for (const auto& c : cases) EXPECT_EQ(lookup(c.from.url(c.path)), c.want) << c.path;
  EXPECT_EQ(server_->requests("/chain/0"), 1);  // reached once, by the chain of ten
  EXPECT_EQ(server_->requests("/chain/11"), 1);
  EXPECT_EQ(server_->requests("/ok"), 2);  // /dir/relative's and /to-tls's
  EXPECT_EQ(plain.requests("/ok"), 1);     // only /to-plain-again's: no downgrade reached it
  EXPECT_EQ(plain.requests("/to-tls"), 1);  // not through /via-plain
}

TEST_F(publicLookupTest, GoesThroughProxiesFromTheEnvironment) {
  echoServer plain;
  proxyServer forHTTP(plain.port()), forHTTPS(server_->port());
  const std::string httpProxy = "http://u:secret@127.0.0.1:" + std::to_string(forHTTP.port());
  const std::string httpsProxy = "127.0.0.1:" + std::to_string(forHTTPS.port());  // no scheme: http://
  envGuard h("HTTP_PROXY", httpProxy.c_str()), hs("https_proxy", httpsProxy.c_str());

  // The proxies reach the servers whatever the host name, so a name that is not the
  // loopback's (and that nothing resolves) can go through them.
  EXPECT_EQ(lookup("http://echo.test/ok"), "203.0.113.9");
  EXPECT_EQ(forHTTP.requestLines(), (std::vector<std::string>{"GET http://echo.test/ok HTTP/1.1"}));
  EXPECT_NE(forHTTP.lastHeaders().find("Proxy-Authorization: Basic dTpzZWNyZXQ=\r\n"), std::string::npos)
      << forHTTP.lastHeaders();
  EXPECT_NE(plain.lastHeaders().find("Host: echo.test\r\n"), std::string::npos) << plain.lastHeaders();

  // https: CONNECT, then TLS with the origin through the tunnel, its name verified.
  EXPECT_EQ(lookup("https://echo.test/ok"), "203.0.113.9");
  EXPECT_EQ(forHTTPS.requestLines(), (std::vector<std::string>{"CONNECT echo.test:443 HTTP/1.1"}));
  EXPECT_EQ(forHTTPS.lastHeaders().find("Proxy-Authorization"), std::string::npos);
  EXPECT_EQ(server_->lastServerName(), "echo.test");
  EXPECT_NE(server_->lastHeaders().find("Host: echo.test\r\n"), std::string::npos) << server_->lastHeaders();

  // Loopback and localhost never go through a proxy.
  EXPECT_EQ(lookup(server_->url("/ok")), "203.0.113.9");
  EXPECT_EQ(lookup(plain.url("/ok")), "203.0.113.9");
  EXPECT_EQ(forHTTP.requestLines().size(), 1u);
  EXPECT_EQ(forHTTPS.requestLines().size(), 1u);

  // NO_PROXY, seen from outside. 0.0.0.0 is no loopback address to the proxy rules, yet a
  // connection to it reaches the loopback: direct or proxied, the answer comes back and only
  // the proxy's log tells which way it went.
  const std::string port = std::to_string(plain.port());
  struct Case { std::string noProxy; bool proxied; } cases[] = {
      {"", true},           {"*", false},          {"0.0.0.0", false},         {"0.0.0.0/8", false},
      {"0.0.0.0:" + port, false}, {"0.0.0.0:1", true}, {"echo.test, .0.0.0", true}, {"10.0.0.0/8", true},
  };
  for (const auto& c : cases) {
    envGuard none("NO_PROXY", c.noProxy.c_str());
    std::size_t before = forHTTP.requestLines().size();
    EXPECT_EQ(lookup("http://0.0.0.0:" + port + "/ok"), "203.0.113.9") << c.noProxy;
    EXPECT_EQ(forHTTP.requestLines().size() - before, c.proxied ? 1u : 0u) << c.noProxy;
  }

  // A proxy that cannot be used fails the lookup instead of going around it.
  envGuard socks("HTTPS_PROXY", "socks5://127.0.0.1:1");
  EXPECT_EQ(lookup("https://echo.test/ok"), "");
}

TEST_F(publicLookupTest, TimeLimitCoversRedirectsAndProxies) {
  // Eight hops of 300 ms each: more than 2 s in all.
  auto start = steadyClock::now();
  EXPECT_EQ(lookup(server_->url("/slow-chain/7")), "");
  auto took = steadyClock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(server_->requests("/slow-chain/0"), 0);

  proxyServer slow(server_->port(), std::chrono::seconds(10));
  const std::string proxy = "http://127.0.0.1:" + std::to_string(slow.port());
  envGuard hs("HTTPS_PROXY", proxy.c_str());
  start = steadyClock::now();
  EXPECT_EQ(lookup("https://echo.test/ok"), "");
  took = steadyClock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(slow.requestLines().size(), 1u);
}

TEST_F(publicLookupTest, TimeLimitAndCancellation) {
  auto start = steadyClock::now();
  EXPECT_EQ(lookup(server_->url("/hang")), "");
  auto took = steadyClock::now() - start;
  EXPECT_GE(took, std::chrono::milliseconds(1500));  // the 2 s limit, with margins
  EXPECT_LT(took, std::chrono::seconds(8));

  // A caller that goes away ends the lookup well before the 2 s limit.
  auto ctx = context::background().withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ctx.cancel();
  });
  start = steadyClock::now();
  EXPECT_EQ(lookup(server_->url("/hang"), ctx), "");
  took = steadyClock::now() - start;
  canceller.join();
  EXPECT_LT(took, std::chrono::milliseconds(1500));

  // The caller's deadline counts too.
  start = steadyClock::now();
  EXPECT_EQ(lookup(server_->url("/hang"), context::background().withTimeout(std::chrono::milliseconds(300))), "");
  EXPECT_LT(steadyClock::now() - start, std::chrono::milliseconds(1500));
}

TEST_F(publicLookupTest, DetectorCachesAgainstTheRealServer) {
  ipDetector d;
  const std::string ok = server_->url("/ok"), failing = server_->url("/500");
  runAsync([&]() -> awaitable<void> {
    auto ctx = context::background();
    EXPECT_EQ(co_await d.publicIP(ctx, ok), "203.0.113.9");
    EXPECT_EQ(co_await d.publicIP(ctx, ok), "203.0.113.9");
  });
  EXPECT_EQ(server_->requests("/ok"), 1);

  ipDetector f;
  runAsync([&]() -> awaitable<void> {
    auto ctx = context::background();
    EXPECT_EQ(co_await f.publicIP(ctx, failing), "");
    EXPECT_EQ(co_await f.publicIP(ctx, failing), "");  // failure remembered
  });
  EXPECT_EQ(server_->requests("/500"), 1);
}

TEST_F(publicLookupTest, ConcurrentCallersShareOneRequest) {
  ipDetector d;
  const std::string url = server_->url("/slow");
  const context ctx = context::background();
  std::vector<std::string> results;
  runAsync([&]() -> awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i)
      asio::co_spawn(ex, d.publicIP(ctx, url), [&](std::exception_ptr, std::string r) { results.push_back(r); });
    co_return;
  });
  EXPECT_EQ(results, (std::vector<std::string>(3, "198.51.100.3")));
  EXPECT_EQ(server_->requests("/slow"), 1);
}

TEST_F(publicLookupTest, DetectionUsesLookupBelowRoute) {
  // With the lookup answering and no override, the looked-up address is listed with source
  // "public_api"; the public IP is the route address when the host has one.
  ipDetector d;
  config cfg;
  cfg.PublicIPURL = server_->url("/ok");
  addressDetection got;
  const context ctx = context::background();
  runAsync([&]() -> awaitable<void> { got = co_await detectedAddresses(ctx, d, cfg); });
  auto it = std::find_if(got.addresses.begin(), got.addresses.end(),
                         [](const hostAddress& a) { return a.IP == "203.0.113.9"; });
  ASSERT_NE(it, got.addresses.end());
  EXPECT_EQ(*it, (hostAddress{"203.0.113.9", "public_api", "", "public"}));
  std::string route = routeIP();
  if (!route.empty()) {
    EXPECT_EQ(got.publicIP, route);
    EXPECT_EQ(got.publicIPSource, "route");
  } else {
    EXPECT_EQ(got.publicIP, "203.0.113.9");
    EXPECT_EQ(got.publicIPSource, "public_api");
  }
}

}  // namespace
