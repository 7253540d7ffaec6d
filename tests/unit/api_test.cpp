// The route table, "/healthz" and "/v1/diagnostics" through the router.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "api.hpp"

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
  asio::io_context io;
  asio::co_spawn(io, routes.serve(r, w), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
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
  EXPECT_GT(m.HeapAllocBytes, 0u);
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
