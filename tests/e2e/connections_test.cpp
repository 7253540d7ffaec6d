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
#include "agent_fixtures.hpp"
#include "fake_engine.hpp"
#include "raw_client.hpp"
#include "serving_agent.hpp"

using namespace tidewharf::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A TLS connection from a given loopback address that asks for "/healthz" once and then stays
// open, as an attacker holding descriptors would.
class heldConnection {
 public:
  heldConnection(SSL_CTX* ctx, std::uint16_t port, const char* from) : tcp_(port, 5s, from) {
    if (!tcp_.connected()) return;
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, tcp_.fd());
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
  }
  heldConnection(const heldConnection&) = delete;
  heldConnection& operator=(const heldConnection&) = delete;
  bool answered() const { return answered_; }
  bool closedByServer() const { return tcp_.closedByServer(); }

 private:
  rawClient tcp_;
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
  engine.on("/containers/json", fakeResponse::json(webContainerList));
  // 256 descriptors: the server keeps a reserve of 128 + 4 per worker and takes the rest for
  // connections (here, with 2 workers, 120: 60 per client address).
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
  const std::size_t workers = std::max(2, CPU_COUNT(&cpus));
  const std::size_t limit = 256 - (128 + 4 * workers);
  ASSERT_GT(limit, 20u) << "too many CPUs for this descriptor limit";
  servingAgent agent(AGENT_BINARY, engine.sock(), {.tls = true, .launcher = {"/usr/bin/prlimit", "--nofile=256:256"}});
  auto& process = agent.process;
  const auto port = agent.port;
  ASSERT_TRUE(agent.listening) << process->log();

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
    o.timeout = 10s;
    return agent.get(target, o);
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
}
