// Descriptors and connection limits of the built agent: with a low descriptor limit, clients
// that hold idle TLS connections up to the server's limit cannot keep the panel from its
// inventory, and the agent never runs out of descriptors.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_process.hpp"
#include "fake_engine.hpp"

using namespace tidewharf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string containers =
    R"([{"Id":"0123456789abcdef","Names":["/web"],"Image":"img","State":"running","Status":"Up 1 minute",)"
    R"("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])";

// A TLS connection from a given loopback address that asks for "/healthz" once and then stays
// open, as an attacker holding descriptors would.
class heldConnection {
 public:
  heldConnection(SSL_CTX* ctx, std::uint16_t port, const char* from) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in b{};
    b.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &b.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&b), sizeof b);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) return;
    std::string req = "GET /healthz HTTP/1.1\r\nHost: agent.test\r\n\r\n";
    if (SSL_write(ssl_, req.data(), static_cast<int>(req.size())) <= 0) return;
    std::string got;
    char buf[2048];
    while (got.find(R"({"status":"ok"})") == std::string::npos) {
      int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    answered_ = true;
  }
  ~heldConnection() {
    if (ssl_) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
  }
  heldConnection(const heldConnection&) = delete;
  heldConnection& operator=(const heldConnection&) = delete;
  bool answered() const { return answered_; }
  // The server has closed it (checked without waiting).
  bool closedByServer() const {
    char c;
    auto n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

 private:
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool answered_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

TEST(ConnectionLimits, InventoryAnswersWhileIdleConnectionsFillTheServer) {
  fakeEngine engine;
  engine.on("/containers/json", fakeResponse::json(containers));
  auto dir = fs::temp_directory_path() / ("tw-conns-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto port = freeLoopbackPort();
  // 256 descriptors: the server keeps a reserve of 128 + 4 per worker and takes the rest for
  // connections (here, with 2 workers, 120: 60 per client address).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const std::size_t workers = std::max(2, CPU_COUNT(&cpus));
  const std::size_t limit = 256 - (128 + 4 * workers);
  ASSERT_GT(limit, 20u) << "too many CPUs for this descriptor limit";
  auto process = std::make_unique<agentProcess>(
      "/usr/bin/prlimit",
      std::vector<std::string>{"--nofile=256:256", AGENT_BINARY, "serve", "--env-file", (dir / "agent.env").string(),
                               "--listen", "127.0.0.1:" + std::to_string(port), "--docker-socket", engine.sock(),
                               "--hostname", "agent.test", "--tls=true", "--cert-file", (dir / "agent.crt").string(),
                               "--key-file", (dir / "agent.key").string()},
      std::map<std::string, std::optional<std::string>>{{"TIDEWHARF_DOCKER_AGENT_TOKEN", token},
                                                        {"TIDEWHARF_DOCKER_PUBLIC_IP_URL", ""}});
  ASSERT_TRUE(process->waitListening(port)) << process->log();

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  SSL_CTX_set_alpn_protos(ctx.get(), reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
  // Two attacking addresses, each up to its share: the server is full.
  std::vector<std::unique_ptr<heldConnection>> held;
  for (const char* from : {"127.0.0.2", "127.0.0.3"})
    for (std::size_t i = 0; i < limit / 2; ++i) {
      held.push_back(std::make_unique<heldConnection>(ctx.get(), port, from));
      ASSERT_TRUE(held.back()->answered()) << from << " #" << i << "\n" << process->log();
    }

  auto get = [&](const std::string& target) {
    httpOptions o;
    o.headers = {"Authorization: Bearer " + token};
    o.resolveHost = "agent.test";
    o.caFile = (dir / "agent.crt").string();
    o.timeout = 10s;
    return httpRequest("https://agent.test:" + std::to_string(port) + target, o);
  };
  // The panel still gets its answers (each on a new connection): the longest idle connections
  // make room.
  for (int i = 0; i < 3; ++i) {
    auto began = std::chrono::steady_clock::now();
    auto r = get("/v1/inventory");
    EXPECT_EQ(r.status, 200) << r.error << "\n" << process->log();
    EXPECT_NE(r.body.find(R"("container_name":"web")"), std::string::npos) << r.body;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  }
  auto diag = get("/v1/diagnostics");
  ASSERT_EQ(diag.status, 200) << diag.error;
  auto fds = json::parse(diag.body).at("open_fds").to_number<std::int64_t>();
  EXPECT_LT(fds, 256 - 64) << diag.body;
  // The oldest idle connections went to make room, at most one for each new client.
  std::size_t closed = 0;
  for (auto& h : held) closed += h->closedByServer() ? 1 : 0;
  EXPECT_GE(closed, 1u);
  EXPECT_LE(closed, 4u);
  EXPECT_TRUE(held[0]->closedByServer());
  EXPECT_FALSE(held.back()->closedByServer());
  // Reported once, not once per connection.
  EXPECT_EQ(occurrences(process->log(), "connections open, the limit"), 1u) << process->log();
  EXPECT_EQ(process->log().find("Accept error"), std::string::npos) << process->log();

  EXPECT_EQ(process->stop(SIGTERM), 0);
  fs::remove_all(dir);
}
