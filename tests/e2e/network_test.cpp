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
#include <map>
#include <mutex>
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

// ---- the public lookup against a local HTTPS echo server ----

// A small HTTPS/1.1 server on 127.0.0.1 with a self-signed certificate. The path picks the
// answer; it counts requests and keeps the last request's header block.
class echoServer {
 public:
  explicit echoServer(const std::string& dir) {
    cert_ = dir + "/echo.crt";
    key_ = dir + "/echo.key";
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout " + key_ + " -out " + cert_ + " >/dev/null 2>&1";
    if (sh(cmd) != 0) throw std::runtime_error("openssl req failed");
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_file(ctx_, cert_.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_.c_str(), SSL_FILETYPE_PEM) != 1)
      throw std::runtime_error("certificate load failed");
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error("listen failed");
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~echoServer() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  const std::string& caFile() const { return cert_; }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  std::string lastHeaders() {
    std::lock_guard lock(mu_);
    return lastHeaders_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lock(mu_);
      if (stop_) {
        ::close(c);
        return;
      }
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      std::string path = req.substr(req.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard lock(mu_);
        ++counts_[path];
        lastHeaders_ = req;
      }
      respond(ssl, path);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(c);
  }

  static void send(SSL* ssl, int status, const std::string& body, const std::string& extra = "") {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n" + extra + "\r\n";
    std::string all = head + body;
    for (std::size_t off = 0; off < all.size();) {
      int n = SSL_write(ssl, all.data() + off, static_cast<int>(std::min<std::size_t>(all.size() - off, 16384)));
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  void respond(SSL* ssl, const std::string& path) {
    if (path == "/ok") return send(ssl, 200, "203.0.113.9\n");
    if (path == "/private") return send(ssl, 200, "  10.1.2.3\r\n");
    if (path == "/500") return send(ssl, 500, "203.0.113.9\n");
    if (path == "/html") return send(ssl, 200, "<html><body>203.0.113.9</body></html>\n");
    if (path == "/redirect") return send(ssl, 302, "", "Location: /ok\r\n");
    if (path == "/big") return send(ssl, 200, "203.0.113.9" + std::string(1 << 20, 'x'));
    if (path == "/big-padded") return send(ssl, 200, "203.0.113.9" + std::string(117, ' ') + std::string(1 << 20, 'x'));
    if (path == "/slow") {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(300), [this] { return stop_; });
      lock.unlock();
      return send(ssl, 200, "198.51.100.3\n");
    }
    if (path == "/hang") {  // never answers; released when the server stops
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(20), [this] { return stop_; });
      return;
    }
    send(ssl, 404, "not found\n");
  }

  std::string cert_, key_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  unsigned short port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::map<std::string, int> counts_;
  std::string lastHeaders_;
};

class publicLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // the server writes to clients that stopped reading
    char tmpl[] = "/tmp/tw-echo-XXXXXX";
    dir_ = mkdtemp(tmpl);
    server_ = std::make_unique<echoServer>(dir_);
    options_.caFile = server_->caFile();
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  std::string lookup(const std::string& url, const context& ctx = context::background()) {
    std::string result = "unset";
    runAsync([&]() -> awaitable<void> { result = co_await publicIPFromURL(ctx, url, options_); });
    return result;
  }

  ipDetector detector() {
    return ipDetector([this](const context& ctx, const std::string& url) { return publicIPFromURL(ctx, url, options_); });
  }

  std::string dir_;
  std::unique_ptr<echoServer> server_;
  publicLookupOptions options_;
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

TEST_F(publicLookupTest, RefusesBadURLsAndUntrustedCertificates) {
  // Without the test's CA the self-signed certificate is not trusted.
  std::string result = "unset";
  const std::string url = server_->url("/ok");
  const context ctx = context::background();
  runAsync([&]() -> awaitable<void> { result = co_await publicIPFromURL(ctx, url); });
  EXPECT_EQ(result, "");
  EXPECT_EQ(server_->requests("/ok"), 0);
  for (const char* bad : {"", "not a url", "file:///etc/hostname", "ftp://127.0.0.1/x", "https://[::1"})
    EXPECT_EQ(lookup(bad), "") << bad;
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
  ipDetector d = detector();
  const std::string ok = server_->url("/ok"), failing = server_->url("/500");
  runAsync([&]() -> awaitable<void> {
    auto ctx = context::background();
    EXPECT_EQ(co_await d.publicIP(ctx, ok), "203.0.113.9");
    EXPECT_EQ(co_await d.publicIP(ctx, ok), "203.0.113.9");
  });
  EXPECT_EQ(server_->requests("/ok"), 1);

  ipDetector f = detector();
  runAsync([&]() -> awaitable<void> {
    auto ctx = context::background();
    EXPECT_EQ(co_await f.publicIP(ctx, failing), "");
    EXPECT_EQ(co_await f.publicIP(ctx, failing), "");  // failure remembered
  });
  EXPECT_EQ(server_->requests("/500"), 1);
}

TEST_F(publicLookupTest, ConcurrentCallersShareOneRequest) {
  ipDetector d = detector();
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
  ipDetector d = detector();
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
