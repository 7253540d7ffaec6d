// The route table, "/healthz" and "/v1/diagnostics" through the router.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "agent_process.hpp"
#include "api.hpp"
#include "fake_engine.hpp"
#include "run_awaitable.hpp"

using namespace tidewharf;

namespace {

const std::string token = "0123456789abcdef0123456789abcdef";
const std::string fingerprint(64, 'a');

response call(const router& routes, std::string method, std::string path, std::optional<std::string> auth = {}) {
  request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  if (auth) r.header.add("Authorization", *auth);
  response w;
  tidewharf::testing::runAwaitable(routes.serve(r, w));
  return w;
}

config settings(std::string fp) {
  config c;
  c.Token = token;
  c.Fingerprint = std::move(fp);
  c.TLS = !c.Fingerprint.empty();
  return c;
}

}  // namespace

TEST(Health, AnswersWithoutTokenAndRepeatsTheFingerprint) {
  for (const std::string& fp : {fingerprint, std::string()}) {
    auto w = call(handler(settings(fp)), "GET", "/healthz");
    EXPECT_EQ(w.status, 200);
    EXPECT_EQ(w.body, R"({"status":"ok"})");
    EXPECT_EQ(w.body.size(), 15u);
    EXPECT_EQ(w.header.get("Content-Type"), "application/json");
    EXPECT_EQ(w.header.get("Cache-Control"), "no-store");
    EXPECT_EQ(w.header.get("X-TideWharf-Agent-Certificate-SHA256"),
              fp.empty() ? std::nullopt : std::optional<std::string_view>(fp));
  }
}

TEST(HealthAndDiagnostics, MethodIsCheckedBeforeTheToken) {
  auto routes = handler(settings(fingerprint));
  for (const char* path : {"/healthz", "/v1/diagnostics"})
    for (const char* method : {"POST", "HEAD", "PUT", "get"})
      for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("Bearer " + token),
                                              std::optional<std::string>("Bearer wrong")}) {
        auto w = call(routes, method, path, auth);
        EXPECT_EQ(w.status, 405) << method << " " << path;
        EXPECT_EQ(w.body, "method not allowed\n");
        EXPECT_EQ(w.header.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(w.header.has("WWW-Authenticate"));
      }
}

TEST(Diagnostics, RequiresTheToken) {
  auto routes = handler(settings(fingerprint));
  for (std::optional<std::string> auth : {std::optional<std::string>(), std::optional<std::string>("Bearer wrong"),
                                          std::optional<std::string>("bearer " + token)}) {
    auto w = call(routes, "GET", "/v1/diagnostics", auth);
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, "unauthorized\n");
    EXPECT_EQ(w.header.get("WWW-Authenticate"), "Bearer");
  }
}

TEST(Diagnostics, ReportsTheProcessInFieldOrder) {
  auto routes = handler(settings(fingerprint));
  auto w = call(routes, "GET", "/v1/diagnostics", "Bearer " + token);
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.header.get("Content-Type"), "application/json");
  EXPECT_EQ(w.header.get("Cache-Control"), "no-store");
  EXPECT_FALSE(w.header.has("X-TideWharf-Agent-Certificate-SHA256"));
  ASSERT_TRUE(w.body.ends_with("}\n"));
  auto rss = w.body.find("{\"rss_bytes\":");
  auto heap = w.body.find(",\"go_heap_alloc_bytes\":");
  auto tasks = w.body.find(",\"goroutines\":");
  auto fds = w.body.find(",\"open_fds\":");
  EXPECT_EQ(rss, 0u) << w.body;
  EXPECT_LT(rss, heap);
  EXPECT_LT(heap, tasks);
  EXPECT_LT(tasks, fds);
  EXPECT_NE(fds, std::string::npos) << w.body;
}

TEST(Diagnostics, MeasuresThisProcess) {
  auto m = agentDiagnostics();
  ASSERT_TRUE(m.RSSBytes.has_value());
  EXPECT_GT(*m.RSSBytes, 0u);
#ifndef __SANITIZE_THREAD__  // ThreadSanitizer's allocator keeps glibc's statistics at zero
  EXPECT_GT(m.HeapAllocBytes, 0u);
#endif
  EXPECT_GE(m.Tasks, 1);
  ASSERT_TRUE(m.OpenFDs.has_value());
  EXPECT_GE(*m.OpenFDs, 3);
  // A descriptor opened now is counted.
  FILE* f = std::fopen("/proc/self/statm", "r");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(*agentDiagnostics().OpenFDs, *m.OpenFDs + 1);
  std::fclose(f);
}

TEST(Diagnostics, ResidentSizeFromStatm) {
  struct {
    const char* statm;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"1000 250 100 10 0 300 0", 250u * 4096},
      {"1000 0", 0u},
      {"1000\t7\n", 7u * 4096},
      {"1000", std::nullopt},
      {"", std::nullopt},
      {"1000 x", std::nullopt},
      {"1000 -5", std::nullopt},
      {"1000 +5", std::nullopt},
      {"1000 18446744073709551616", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(rssFromStatm(c.statm, 4096), c.want) << c.statm;
}

TEST(RouteTable, ExactPaths) {
  auto routes = handler(settings(""));
  struct {
    const char* path;
    int status;
  } cases[] = {
      {"/healthz", 200},
      {"/v1/diagnostics", 401},
      {"/v1", 404},
      {"/healthz/", 404},
      {"/v1/diagnostics/", 404},
      {"/v1/inventory/", 404},
      {"/", 404},
      {"//healthz", 301},
  };
  for (const auto& c : cases) {
    auto w = call(routes, "GET", c.path);
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.status == 404) {
      EXPECT_EQ(w.body, "404 page not found\n");
    }
  }
}

// ---- the inventory on the server's worker threads ----

namespace {

using namespace std::chrono_literals;
using tidewharf::testing::fakeEngine;
using tidewharf::testing::fakeResponse;

const std::string containerID = "0123456789ab";  // the engine is asked by the short ID
const std::string containerList =
    R"x([{"Id":"0123456789abcdef","Names":["/web"],"Image":"img","State":"running","Status":"Up 1 minute (healthy)",)x"
    R"x("Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])x";

// A public-IP echo service on loopback that answers each request after a pause and counts them.
class slowEcho {
 public:
  explicit slowEcho(std::chrono::milliseconds pause) : pause_(pause) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(fd_, 16);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~slowEcho() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  int requests() const { return requests_.load(); }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      requests_++;
      std::this_thread::sleep_for(pause_);
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n203.0.113.7";
      (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::chrono::milliseconds pause_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The inventory route on a plain-HTTP server with `workers` threads; each request notes the
// thread it began on and the thread it ended on.
class inventoryServer {
 public:
  inventoryServer(const config& cfg, unsigned workers) {
    router routes;
    routes.handle("/v1/inventory", [this, inner = inventoryHandler(cfg)](request& r, response& w) -> awaitable<void> {
      auto began = std::this_thread::get_id();
      co_await inner(r, w);
      std::lock_guard lock(mu_);
      threads_.emplace_back(began, std::this_thread::get_id());
    });
    serverLimits limits;
    limits.workers = workers;
    srv_ = std::make_unique<server>(std::move(routes), limits);
    EXPECT_TRUE(srv_->listen("127.0.0.1", "0", std::nullopt).has_value());
    thread_ = std::thread([this] { srv_->run(); });
  }
  ~inventoryServer() {
    srv_->shutdown();
    thread_.join();
  }
  // Sends n requests at the same time, each on a connection of its own.
  std::vector<tidewharf::testing::httpReply> concurrently(int n, const std::string& target) {
    std::vector<std::future<tidewharf::testing::httpReply>> running;
    for (int i = 0; i < n; ++i)
      running.push_back(std::async(std::launch::async, [&] {
        tidewharf::testing::httpOptions o;
        o.headers = {"Authorization: Bearer " + token};
        return tidewharf::testing::httpRequest("http://127.0.0.1:" + std::to_string(srv_->port()) + target, o);
      }));
    std::vector<tidewharf::testing::httpReply> out;
    for (auto& r : running) out.push_back(r.get());
    return out;
  }
  std::vector<std::pair<std::thread::id, std::thread::id>> threads() {
    std::lock_guard lock(mu_);
    return threads_;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::thread::id, std::thread::id>> threads_;
  std::unique_ptr<server> srv_;
  std::thread thread_;
};

config inventorySettings(const std::string& sock, const std::string& lookupURL) {
  config c;
  c.Token = token;
  c.DockerSock = sock;
  c.PublicIPURL = lookupURL;
  c.Hostname = "host";
  return c;
}

}  // namespace

TEST(InventoryOnWorkerThreads, RequestsOnTwoThreadsShareOneLookupAndOneSnapshotFetch) {
  fakeEngine engine;
  engine.on("/containers/json", fakeResponse::json(containerList));
  engine.on("/containers/" + containerID + "/json",
            fakeResponse::json(R"({"RestartCount":3,"State":{"Status":"running","Health":{"Status":"healthy"}}})")
                .withDelay(700ms));
  engine.on("/containers/" + containerID + "/stats", fakeResponse::json(R"({"memory_stats":{"usage":1000}})"));
  engine.on("/info", fakeResponse::json("{}"));
  engine.on("/version", fakeResponse::json("{}"));
  slowEcho echo(700ms);
  inventoryServer srv(inventorySettings(engine.sock(), echo.url()), 2);

  auto replies = srv.concurrently(2, "/v1/inventory?system=1");
  for (const auto& r : replies) {
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.body.find(R"({"ip":"203.0.113.7","source":"public_api")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("restart_count":3)"), std::string::npos) << r.body;
  }
  EXPECT_EQ(echo.requests(), 1);
  EXPECT_EQ(engine.requests("/containers/" + containerID + "/json"), 1u);
  EXPECT_EQ(engine.requests("/containers/" + containerID + "/stats"), 1u);
  // Two threads, and each request ended on the thread it began on, though one of them waited
  // for the other's lookup and fetch.
  auto threads = srv.threads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_NE(threads[0].first, threads[1].first);
  for (const auto& [began, ended] : threads) EXPECT_EQ(began, ended);
}

// A document too large to be written whole is sent as it is written, and arrives whole
// whether its services are small (many to a piece) or large (one piece each). The large case
// stays a few MB so that a sanitizer build writes it well within the write deadline.
TEST(InventoryOnWorkerThreads, LargeDocumentsArriveWhole) {
  struct shape {
    int services;
    std::size_t labelBytes;
  };
  for (auto [count, labelBytes] : {shape{3000, 0}, shape{60, 400}}) {
    std::string ports, labels;
    for (int i = 0; i < count; ++i)
      ports += (i ? "," : "") + std::string(R"({"IP":"0.0.0.0","PrivatePort":)") + std::to_string(10000 + i) +
               R"(,"PublicPort":)" + std::to_string(20000 + i) + R"(,"Type":"tcp"})";
    for (int i = 0; labelBytes && i < 32; ++i)
      labels += (i ? "," : "") + std::string("\"tidewharf.l") + std::to_string(100 + i) + "\":\"" +
                std::string(labelBytes, '<') + "\"";
    fakeEngine engine;
    engine.on("/containers/json", fakeResponse::json(R"([{"Id":"0123456789abcdef","Names":["/web"],"State":"running",)"
                                                     R"("Labels":{)" + labels + R"(},"Ports":[)" + ports + "]}]"));
    engine.on("/info", fakeResponse::json("{}"));
    engine.on("/version", fakeResponse::json("{}"));
    inventoryServer srv(inventorySettings(engine.sock(), ""), 2);
    auto replies = srv.concurrently(1, labelBytes ? "/v1/inventory?system=1" : "/v1/inventory");
    ASSERT_EQ(replies[0].status, 200) << replies[0].error;
    const auto& body = replies[0].body;
    EXPECT_GT(body.size(), 256u * 1024);
    ASSERT_TRUE(body.ends_with("}\n")) << labelBytes;
    auto doc = boost::json::parse(body);
    const auto& services = doc.at("services").as_array();
    ASSERT_EQ(services.size(), std::size_t(count));
    EXPECT_EQ(services[0].at("key"), "container:web:10000/tcp");
    EXPECT_EQ(services[count - 1].at("bindings").as_array()[0].at("public_port"), 20000 + count - 1);
    EXPECT_EQ(services[count / 2].as_object().contains("labels"), labelBytes > 0);
  }
}

// Between the size written straight into the answer and the largest whole answer, the
// document is measured first and then written whole: every service, once, in order.
TEST(InventoryOnWorkerThreads, MediumDocumentsArriveWhole) {
  std::string ports;
  const int count = 800;
  for (int i = 0; i < count; ++i)
    ports += (i ? "," : "") + std::string(R"({"IP":"0.0.0.0","PrivatePort":)") + std::to_string(10000 + i) +
             R"(,"PublicPort":)" + std::to_string(20000 + i) + R"(,"Type":"tcp"})";
  fakeEngine engine;
  engine.on("/containers/json", fakeResponse::json(R"([{"Id":"0123456789abcdef","Names":["/web"],"State":"running",)"
                                                   R"("Ports":[)" + ports + "]}]"));
  inventoryServer srv(inventorySettings(engine.sock(), ""), 2);
  auto replies = srv.concurrently(1, "/v1/inventory");
  ASSERT_EQ(replies[0].status, 200) << replies[0].error;
  const auto& body = replies[0].body;
  EXPECT_GT(body.size(), 32u * 1024);
  EXPECT_LT(body.size(), 256u * 1024);
  ASSERT_TRUE(body.ends_with("}\n"));
  auto doc = boost::json::parse(body);
  const auto& services = doc.at("services").as_array();
  ASSERT_EQ(services.size(), std::size_t(count));
  for (int i = 0; i < count; ++i) EXPECT_EQ(services[i].at("bindings").as_array()[0].at("public_port"), 20000 + i);
}

TEST(InventoryOnWorkerThreads, TwoSlotsForTheWholeServer) {
  fakeEngine engine;
  engine.on("/containers/json", fakeResponse::json(containerList).withDelay(800ms));
  inventoryServer srv(inventorySettings(engine.sock(), ""), 3);

  auto replies = srv.concurrently(3, "/v1/inventory");
  std::multiset<long> statuses;
  for (const auto& r : replies) {
    statuses.insert(r.status);
    if (r.status == 503) {
      EXPECT_EQ(r.body, "inventory busy\n");
    }
  }
  EXPECT_EQ(statuses, (std::multiset<long>{200, 200, 503}));
  auto threads = srv.threads();
  ASSERT_EQ(threads.size(), 3u);
  std::set<std::thread::id> distinct;
  for (const auto& t : threads) distinct.insert(t.first);
  EXPECT_EQ(distinct.size(), 3u);
}
