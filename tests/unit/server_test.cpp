// The HTTP model's text rules, authentication, the router, and the server itself driven by
// real clients (curl, openssl s_client, raw sockets) on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <nghttp2/nghttp2.h>

#include "server.hpp"
#include "server_impl.hpp"
#include "raw_client.hpp"
#include "run_awaitable.hpp"
#include "tls_peer.hpp"

using namespace tidewharf;
using namespace std::chrono_literals;

namespace {

// ---- helpers ----

using tidewharf::testing::runAwaitable;

response routeOnce(const router& routes, request r) {
  response w;
  runAwaitable([&]() -> awaitable<void> { co_await routes.serve(r, w); });
  return w;
}

request makeRequest(std::string method, std::string path, std::string query = "") {
  request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.query = std::move(query);
  r.target = r.path + (r.query.empty() ? "" : "?" + r.query);
  return r;
}

struct commandResult {
  int status = -1;
  std::string out;
};

commandResult runCommand(const std::string& cmd) {
  commandResult r;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

using tidewharf::testing::rawClient;
using tidewharf::testing::tlsPeer;

// A GET of /hello whose request line, fields and final empty line come to exactly total bytes.
std::string sizedRequest(std::size_t total) {
  std::string head = "GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Pad: ";
  std::string end = "\r\n\r\n";
  return head + std::string(total - head.size() - end.size(), 'p') + end;
}

std::size_t count(std::string_view text, std::string_view needle) {
  std::size_t n = 0;
  for (auto pos = text.find(needle); pos != std::string_view::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A test certificate pair (ECDSA P-256) made by the openssl command.
struct testCertificate {
  std::filesystem::path dir;
  std::string cert, key;
  testCertificate() {
    char tmpl[] = "/tmp/tw-server-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
    cert = (dir / "agent.crt").string();
    key = (dir / "agent.key").string();
    auto r = runCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost"
                        " -keyout " + key + " -out " + cert + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
  }
  ~testCertificate() { std::filesystem::remove_all(dir); }
};

// A server on 127.0.0.1 with an ephemeral port, run on its own thread.
class runningServer {
 public:
  runningServer(router routes, serverLimits limits = {}, std::optional<tlsFiles> tls = std::nullopt)
      : srv_(std::make_unique<server>(std::move(routes), limits)) {
    auto r = srv_->listen("127.0.0.1", "0", tls);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    port = srv_->port();
    thread_ = std::thread([this] { srv_->run(); });
  }
  ~runningServer() { stop(); }
  void stop() {
    srv_->shutdown();
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view scheme, std::string_view path) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + std::string(path);
  }
  std::uint16_t port = 0;

 private:
  std::unique_ptr<server> srv_;
  std::thread thread_;
};

awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// 1 MiB that shows a byte lost, doubled or moved.
std::string largeBody() {
  std::string b(1 << 20, '\0');
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>('a' + i % 251 % 26);
  return b;
}

// Routes used by the transport tests.
struct testRoutes {
  std::atomic<int> parts{0};  // parts of "/stream" made so far
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};
  router routes;
  testRoutes() {
    routes.handle("/hello", [](request& r, response& w) -> awaitable<void> {
      w.header.set("content-type", "text/plain");
      w.header.set("x-tidewharf-agent-certificate-sha256", "abc");
      w.body = "hello " + r.method + " " + r.path + " " + r.queryValue("n").value_or("-") + " " +
               std::string(r.header.get("X-Probe").value_or("")) + (r.tls ? " tls" : " plain");
      co_return;
    });
    routes.handle("/slow", [](request&, response& w) -> awaitable<void> {
      co_await pause(1500ms);
      w.body = "slow done";
    });
    routes.handle("/sleep", [](request&, response& w) -> awaitable<void> {
      co_await pause(10s);
      w.body = "too late";
    });
    routes.handle("/wait-for-cancel", [this](request& r, response& w) -> awaitable<void> {
      started++;
      bool full = co_await sleepFor(20s, r.ctx);
      if (!full) cancelled++;
      w.body = "waited";
    });
    // Which worker thread served the request.
    routes.handle("/thread", [](request&, response& w) -> awaitable<void> {
      w.body = "thread " + std::to_string(std::hash<std::thread::id>{}(std::this_thread::get_id())) + " end";
      co_return;
    }, true);
    // 2,000 parts after a first one, made only when asked for.
    routes.handle("/stream", [this](request&, response& w) -> awaitable<void> {
      w.header.set("content-type", "text/plain");
      w.body = "first;";
      auto next = std::make_shared<int>(0);
      w.stream = [this, next](std::string& out) {
        parts++;
        out += "part " + std::to_string(*next) + ";" + std::string(1000, 'x') + "\n";
        return ++*next < 2000;
      };
      co_return;
    });
    routes.handle("/large", [](request&, response& w) -> awaitable<void> {
      w.body = largeBody();
      co_return;
    });
    routes.handle("/throw", [](request&, response&) -> awaitable<void> {
      throw std::runtime_error("handler failure");
      co_return;
    });
  }
};

template <class Pred>
bool eventually(Pred p, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

}  // namespace

// ---- text rules ----

TEST(CanonicalHeaderKey, GoRules) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"www-authenticate", "Www-Authenticate"},
      {"X-TideWharf-Agent-Certificate-SHA256", "X-Tidewharf-Agent-Certificate-Sha256"},
      {"content-type", "Content-Type"},
      {"CONTENT-LENGTH", "Content-Length"},
      {"date", "Date"},
      {"a--b", "A--B"},
      {"x-1abc", "X-1abc"},
      {"bad header", "bad header"},  // not a token: unchanged
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalHeaderKey(c.in), c.want) << c.in;
}

TEST(CanonicalPath, CleansLikeGoAndKeepsTrailingSlash) {
  struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/healthz", "/healthz"},
      {"//x", "/x"},
      {"/a/../b", "/b"},
      {"/./x", "/x"},
      {"/x/.", "/x"},
      {"/a/b/", "/a/b/"},
      {"/a//b/", "/a/b/"},
      {"/..", "/"},
      {"/../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/./b/../c/", "/a/c/"},
      {"/v1/inventory/", "/v1/inventory/"},
      {"x", "/x"},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(canonicalPath(c.in), c.want) << c.in;
}

TEST(QueryValue, FirstValueLikeGo) {
  struct {
    const char* query;
    std::optional<std::string> want;
  } cases[] = {
      {"system=1", "1"},
      {"a=1&system=2&system=1", "2"},
      {"system=", ""},
      {"system", ""},
      {"x=1", std::nullopt},
      {"", std::nullopt},
      {"system=%zz&system=1", "1"},     // a malformed pair is skipped
      {"system=1;x=2", std::nullopt},   // semicolons make the pair invalid
      {"system=a+b%21", "a b!"},
      {"sys%74em=true", "true"},
      {"&&system=1", "1"},
  };
  for (const auto& c : cases) {
    request r = makeRequest("GET", "/", c.query);
    EXPECT_EQ(r.queryValue("system"), c.want) << c.query;
  }
}

TEST(UnescapePath, RejectsMalformedEscapes) {
  EXPECT_EQ(unescapePath("/health%7A"), "/healthz");
  EXPECT_EQ(unescapePath("/a+b"), "/a+b");
  EXPECT_EQ(unescapePath("/a%2"), std::nullopt);
  EXPECT_EQ(unescapePath("/a%g0"), std::nullopt);
  EXPECT_EQ(escapePath("/a b/ü?"), "/a%20b/%C3%BC%3F");
}

// Listening takes a port as a number the panel can be told: nothing the system's lookup
// would wrap, sign or name.
TEST(ListenAddress, PortIsDecimalUpTo65535) {
  struct {
    const char* in;
    std::string port, err;
  } cases[] = {
      {":9876", "9876", ""},
      {"[::1]:65535", "65535", ""},
      {"127.0.0.1:0", "0", ""},
      {"127.0.0.1:00443", "00443", ""},
      {"127.0.0.1:65536", "", "address 65536: invalid port"},
      {"127.0.0.1:4294986174", "", "address 4294986174: invalid port"},
      {"127.0.0.1:000065535", "000065535", ""},
      {"127.0.0.1:0000065536", "", "address 0000065536: invalid port"},
      {"127.0.0.1:+80", "", "address +80: invalid port"},
      {"127.0.0.1: 80", "", "address  80: invalid port"},
      {"127.0.0.1:80 ", "", "address 80 : invalid port"},
      {"127.0.0.1:http", "", "address http: invalid port"},
      {"127.0.0.1:", "", "address 127.0.0.1:: missing port in address"},
      {"127.0.0.1", "", "address 127.0.0.1: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = listenAddress(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(SplitHostPort, GoRulesAndMessages) {
  struct {
    const char* in;
    std::string host, port, err;
  } cases[] = {
      {":9876", "", "9876", ""},
      {"127.0.0.1:9876", "127.0.0.1", "9876", ""},
      {"[::1]:443", "::1", "443", ""},
      {"localhost:", "localhost", "", ""},
      {"127.0.0.1", "", "", "address 127.0.0.1: missing port in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1:80", "", "", "address [::1:80: missing ']' in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = splitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error().message, c.err);
    }
  }
}

TEST(StatusText, ReasonPhrases) {
  EXPECT_EQ(statusText(404), "Not Found");
  EXPECT_EQ(statusText(431), "Request Header Fields Too Large");
  EXPECT_EQ(statusText(500), "Internal Server Error");
  EXPECT_EQ(statusText(299), "");
}

// ---- responses and authentication ----

TEST(PlainError, FormAndContentLengthRemoved) {
  response w;
  w.header.set("Content-Length", "99");
  w.header.set("Content-Type", "application/json");
  plainError(w, 503, "inventory busy");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(w.body, "inventory busy\n");
  EXPECT_FALSE(w.header.has("content-length"));
  EXPECT_EQ(w.header.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.header.get("X-Content-Type-Options"), "nosniff");
}

TEST(HeaderMap, CaseInsensitiveFirstValueAndReplace) {
  headerMap h;
  h.add("Authorization", "Bearer one");
  h.add("authorization", "Bearer two");
  EXPECT_EQ(h.get("AUTHORIZATION"), "Bearer one");
  h.set("AuThOrIzAtIoN", "x");
  EXPECT_EQ(h.size(), 1u);
  EXPECT_EQ(h.get("authorization"), "x");
  h.remove("AUTHORIZATION");
  EXPECT_TRUE(h.empty());
}

TEST(TokenOK, ExactMatchOnly) {
  struct {
    const char* presented;
    const char* expected;
    bool want;
  } cases[] = {
      {"0123456789abcdef0123456789", "0123456789abcdef0123456789", true},
      {"0123456789abcdef012345678x", "0123456789abcdef0123456789", false},
      {"0123456789abcdef012345678", "0123456789abcdef0123456789", false},
      {"0123456789abcdef01234567890", "0123456789abcdef0123456789", false},
      {"", "", false},
      {"x", "", false},
      {"", "x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokenOK(c.presented, c.expected), c.want) << c.presented;
}

TEST(RequireToken, BearerSchemeRules) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct {
    std::optional<std::string> authorization;
    bool want;
  } cases[] = {
      {"Bearer " + token, true},
      {"  Bearer    " + token + "  ", true},
      {"\tBearer " + token + "\r\n", true},
      {"Bearer\t" + token, false},
      {"bearer " + token, false},
      {"BEARER " + token, false},
      {"Basic " + token, false},
      {"Bearer ", false},
      {"Bearer", false},
      {"Bearer " + token + "x", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    request r = makeRequest("GET", "/v1/diagnostics");
    if (c.authorization) r.header.add("authorization", *c.authorization);
    response w;
    EXPECT_EQ(requireToken(w, r, token), c.want) << c.authorization.value_or("<none>");
    if (c.want) {
      EXPECT_EQ(w.status, 200);
      EXPECT_TRUE(w.body.empty());
      EXPECT_TRUE(w.header.empty());
    } else {
      EXPECT_EQ(w.status, 401);
      EXPECT_EQ(w.body, "unauthorized\n");
      EXPECT_EQ(w.header.get("WWW-Authenticate"), "Bearer");
      EXPECT_EQ(w.header.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
  // Only the first Authorization value counts.
  request r = makeRequest("GET", "/");
  r.header.add("Authorization", "Basic x");
  r.header.add("Authorization", "Bearer " + token);
  response w;
  EXPECT_FALSE(requireToken(w, r, token));
  // An empty configured token never matches.
  request e = makeRequest("GET", "/");
  e.header.add("Authorization", "Bearer ");
  response we;
  EXPECT_FALSE(requireToken(we, e, ""));
}

// ---- router ----

TEST(Router, ExactPathsRedirectsAndNotFound) {
  router routes;
  routes.handle(
      "/healthz",
      [](request&, response& w) -> awaitable<void> {
        w.body = "ok";
        co_return;
      },
      true);
  routes.handle("/v1/inventory", [](request&, response& w) -> awaitable<void> {
    w.body = "inventory";
    co_return;
  });
  struct {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* body;
    const char* location;
    bool atOnce;  // the answer needs no waiting: no peer watch or deadline race
  } cases[] = {
      {"GET", "/healthz", "", 200, "ok", nullptr, true},
      {"POST", "/healthz", "", 200, "ok", nullptr, true},  // methods are the handler's business
      {"GET", "/v1/inventory", "system=1", 200, "inventory", nullptr, false},
      {"GET", "/v1/inventory/", "", 404, "404 page not found\n", nullptr, true},
      {"GET", "/v1", "", 404, "404 page not found\n", nullptr, true},
      {"GET", "/", "", 404, "404 page not found\n", nullptr, true},
      {"GET", "//healthz", "", 301, "<a href=\"/healthz\">Moved Permanently</a>.\n\n", "/healthz", true},
      {"GET", "/v1/../healthz", "a=1&b=2", 301, "<a href=\"/healthz?a=1&amp;b=2\">Moved Permanently</a>.\n\n",
       "/healthz?a=1&b=2", true},
      {"GET", "/./v1/inventory", "system=1", 301, nullptr, "/v1/inventory?system=1", true},
      {"GET", "/v1/inventory/.", "", 301, nullptr, "/v1/inventory", true},
      {"POST", "/x//y/", "", 301, "", "/x/y/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routes.answersAtOnce(makeRequest(c.method, c.path, c.query)), c.atOnce) << c.path;
    auto w = routeOnce(routes, makeRequest(c.method, c.path, c.query));
    EXPECT_EQ(w.status, c.status) << c.path;
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.path;
    }
    if (c.location) {
      EXPECT_EQ(w.header.get("Location"), c.location) << c.path;
    }
    if (c.status == 404) {
      EXPECT_EQ(w.header.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.header.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// ---- the request step both protocols share ----

TEST(ParseTarget, TheFormsEachProtocolCarries) {
  constexpr auto any = targetForms::any, origin = targetForms::originOnly;
  struct {
    const char* target;
    const char* method;
    targetForms forms;
    bool ok;
    const char* path;
    const char* query;
  } cases[] = {
      {"/a%20b?x=1&y=%zz", "GET", any, true, "/a b", "x=1&y=%zz"},  // the query stays raw
      {"/a%20b?x=1", "GET", origin, true, "/a b", "x=1"},
      {"/v1/inventory?", "GET", origin, true, "/v1/inventory", ""},
      {"HTTPS://agent:9876/v1/x?q=1", "GET", any, true, "/v1/x", "q=1"},
      {"http://agent?q=1", "GET", any, true, "", "q=1"},
      {"https://agent/v1/x", "GET", origin, false, "", ""},
      {"*", "OPTIONS", any, true, "*", ""},
      {"*", "OPTIONS", origin, false, "", ""},
      {"*", "GET", any, false, "", ""},
      {"", "GET", any, false, "", ""},
      {"v1/x", "GET", any, false, "", ""},
      {"/a%zz", "GET", any, false, "", ""},
      {"/a%2", "GET", origin, false, "", ""},
  };
  for (const auto& c : cases) {
    request r;
    EXPECT_EQ(parseTarget(c.target, c.method, c.forms, r), c.ok) << c.target;
    if (!c.ok) continue;
    EXPECT_EQ(r.path, c.path) << c.target;
    EXPECT_EQ(r.query, c.query) << c.target;
  }
}

// How the shared step ends: a refusal, an answer (a status without a body loses it, an
// escaped exception becomes a 500), a lost answer at the deadline, a client that went away.
TEST(ServeRequest, HowTheStepEnds) {
  router routes;
  routes.handle("/at-once", [](request&, response& w) -> awaitable<void> {
    w.status = 204;
    w.body = "dropped";
    w.stream = [](std::string&) { return false; };
    co_return;
  }, true);
  routes.handle("/throw", [](request&, response&) -> awaitable<void> {
    throw std::runtime_error("broken");
    co_return;
  });
  routes.handle("/wait", [](request& r, response& w) -> awaitable<void> {
    co_await sleepFor(20s, r.ctx);
    w.body = "waited";
  });
  // A peer watch that sees the client leave after 50 ms.
  peerWatch leaves = [](context ctx) -> awaitable<void> {
    co_await pause(50ms);
    ctx.cancel();
    co_await pause(20s);
  };
  struct {
    const char* method;
    const char* target;
    std::chrono::milliseconds deadline;
    bool watched;
    requestEnd end;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/a%zz", 10s, false, requestEnd::refused, 400, "400 Bad Request"},
      {"", "/at-once", 10s, false, requestEnd::refused, 400, "400 Bad Request"},
      {"GET", "/at-once", 10s, false, requestEnd::answered, 204, ""},
      {"GET", "/throw", 10s, false, requestEnd::answered, 500, "500 Internal Server Error\n"},
      {"GET", "/wait", 100ms, false, requestEnd::deadlinePassed, 200, nullptr},  // what it holds is lost
      {"GET", "/wait", 10s, true, requestEnd::clientGone, 200, "waited"},
  };
  for (const auto& c : cases) {
    request r;
    r.method = c.method;
    r.target = c.target;
    response w;
    requestEnd end{};
    auto began = steadyClock::now();
    runAwaitable([&]() -> awaitable<void> {
      end = co_await serveRequest(routes, r, w, targetForms::any, steadyClock::now() + c.deadline,
                                  c.watched ? leaves : peerWatch{});
    });
    EXPECT_EQ(end, c.end) << c.target;
    EXPECT_EQ(w.status, c.status) << c.target;
    if (c.body) {
      EXPECT_EQ(w.body, c.body) << c.target;
    }
    EXPECT_LT(steadyClock::now() - began, 5s) << c.target;  // nothing waited out its 20 s
    if (c.end == requestEnd::answered) {
      EXPECT_FALSE(w.stream) << c.target;
    }
    if (c.end == requestEnd::refused) {
      EXPECT_EQ(w.header.get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

// One rule for the fields of an answer, whichever protocol carries it: those the connection
// writes itself are the connection's, and no value can end its field early.
TEST(AnswerFields, TheConnectionsOwnAndCleanedValues) {
  for (const char* name : {"Connection", "content-length", "TRANSFER-ENCODING", "Keep-Alive", "Proxy-Connection", "upgrade"})
    EXPECT_TRUE(connectionField(name)) << name;
  for (const char* name : {"Content-Type", "Date", "Location", "Connectionx", "X-Content-Length"})
    EXPECT_FALSE(connectionField(name)) << name;
  std::string out = "v: ";
  appendFieldValue(out, std::string("a\r\nSet-Cookie: x\0y", 18));
  EXPECT_EQ(out, "v: a  Set-Cookie: x y");
}

// ---- the server with real clients ----

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_ = new testCertificate(); }
  static void TearDownTestSuite() {
    delete cert_;
    cert_ = nullptr;
  }
  static tlsFiles pair() { return tlsFiles{cert_->cert, cert_->key}; }
  static testCertificate* cert_;
};
testCertificate* ServerTest::cert_ = nullptr;

TEST_F(ServerTest, PlainHttpAnswerHeaders) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  auto r = runCommand("curl -s -i --http1.1 -H 'X-Probe: p1' '" + s.url("http", "/hello?n=7") + "'");
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_NE(r.out.find("\r\nContent-Type: text/plain\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nX-Tidewharf-Agent-Certificate-Sha256: abc\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nDate: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" GMT\r\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r\nContent-Length: 27\r\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\nhello GET /hello 7 p1 plain")) << r.out;
  // HTTP/2 is not offered without TLS: curl falls back to HTTP/1.1.
  auto v = runCommand("curl -s -o /dev/null -w '%{http_version}' --http2 '" + s.url("http", "/hello") + "'");
  EXPECT_EQ(v.out, "1.1");
}

TEST_F(ServerTest, KeepAliveAndPipelining) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  rawClient c(s.port);
  ASSERT_TRUE(c.connected());
  c.send(
      "GET /hello?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /hello?n=2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  auto text = c.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(count(text, "HTTP/1.1 200 OK"), 2u) << text;
  auto first = text.find("hello GET /hello 1");
  auto second = text.find("hello GET /hello 2");
  auto third = text.find("HTTP/1.1 404 Not Found");
  ASSERT_NE(first, std::string::npos) << text;
  ASSERT_NE(second, std::string::npos) << text;
  ASSERT_NE(third, std::string::npos) << text;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  EXPECT_TRUE(text.ends_with("404 page not found\n")) << text;
  EXPECT_EQ(count(text, "Connection: close"), 1u);

  // A second request on a kept-alive connection after a pause.
  rawClient k(s.port);
  k.send("GET /hello?n=a HTTP/1.1\r\nHost: x\r\n\r\n");
  auto one = k.readUntil("plain");
  EXPECT_NE(one.find("hello GET /hello a"), std::string::npos) << one;
  std::this_thread::sleep_for(200ms);
  k.send("GET /hello?n=b HTTP/1.1\r\nHost: x\r\n\r\n");
  auto two = k.readUntil("plain");
  EXPECT_NE(two.find("hello GET /hello b"), std::string::npos) << two;
}

TEST_F(ServerTest, RefusalsOfBrokenAndOversizedRequests) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  struct {
    std::string request;
    std::string statusLine;
    std::string body;
  } cases[] = {
      {"GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(21000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
      {"GET /hello HTTP/1.1\r\nHost: x\r\nBroken header line\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n",
       "400 Bad Request"},
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", "400 Bad Request"},
      // A body over the limit, declared up front or sent in chunks.
      {"POST /hello HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\nabc",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "413 Request Entity Too Large"},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n100010\r\n" +
           std::string((1 << 20) + 16, 'a') + "\r\n0\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n", "413 Request Entity Too Large"},
      // A transfer coding other than a lone "chunked": refused like Go does, and the body is
      // not read as a second request.
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /nothing HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", "Unsupported transfer encoding"},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", "Unsupported transfer encoding"},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", "Unsupported transfer encoding"},
      {"POST /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\n", "Unsupported transfer encoding"},
      // The header limit covers the request line, the fields and the final empty line.
      {sizedRequest(20481), "HTTP/1.1 431 Request Header Fields Too Large\r\n", "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    rawClient client(s.port);
    client.send(c.request);
    bool closed = false;
    auto text = client.readAll(&closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(text.starts_with(c.statusLine)) << text;
    EXPECT_NE(text.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nConnection: close\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r\nDate: "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("\r\n\r\n" + c.body)) << text;
  }
  // A header block within the limit is served, up to the last byte of it.
  for (std::size_t size : {std::size_t(16100), std::size_t(20480)}) {
    rawClient ok(s.port);
    ok.send(sizedRequest(size));
    EXPECT_TRUE(ok.readAll().starts_with("HTTP/1.1 200 OK\r\n")) << size;
  }
  // "chunked" in any letter case is the one coding taken.
  rawClient chunked(s.port);
  chunked.send("POST /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nTransfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  EXPECT_TRUE(chunked.readAll().ends_with("hello POST /hello -  plain"));
}

// A chunked body's trailer is not part of the request's header: a field there reaches no
// handler (an Authorization in it authenticates nothing).
TEST_F(ServerTest, ChunkedTrailerIsNoHeader) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  rawClient c(s.port);
  c.send("GET /hello HTTP/1.1\r\nHost: x\r\nX-Probe: head\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
         "3\r\nabc\r\n0\r\nX-Probe: trailer\r\nX-Other: trailer\r\n\r\n");
  auto text = c.readAll();
  EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
  EXPECT_TRUE(text.ends_with("hello GET /hello - head plain")) << text;
  rawClient only(s.port);
  only.send("GET /hello HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
            "0\r\nX-Probe: trailer\r\n\r\n");
  EXPECT_TRUE(only.readAll().ends_with("hello GET /hello -  plain"));
}

TEST_F(ServerTest, SilentClientIsCutAfterTheHeaderTime) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  rawClient c(s.port, 15s);
  c.send("GET /hello HTTP/1.1\r\n");
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  auto text = c.readAll(&closed);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "");
  EXPECT_GE(waited, 2500ms);
  EXPECT_LT(waited, 10s);
}

// The limits on a connection that has already served a request: a client dripping its next
// header a byte at a time is cut at the header time counted from its first byte, and a
// silent one at the keep-alive time.
TEST_F(ServerTest, LimitsHoldOnAKeepAliveConnection) {
  testRoutes t;
  serverLimits limits;
  limits.idleTimeout = 1500ms;
  runningServer s(std::move(t.routes), limits);

  rawClient drip(s.port, 15s);
  drip.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(drip.readUntil("plain").find("200 OK"), std::string::npos);
  std::this_thread::sleep_for(500ms);
  auto began = std::chrono::steady_clock::now();
  auto sender = std::async(std::launch::async, [&] {
    std::string next = "GET /hello HTTP/1.1\r\nHost: x\r\nX-Slow: abcdefghijklmnop\r\n";
    for (char c : next) {
      drip.send(std::string_view(&c, 1));
      std::this_thread::sleep_for(300ms);
      if (std::chrono::steady_clock::now() - began > 8s) break;
    }
  });
  bool closed = false;
  auto text = drip.readAll(&closed);
  auto cut = std::chrono::steady_clock::now() - began;
  sender.wait();
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "");
  EXPECT_GE(cut, 2700ms);
  EXPECT_LT(cut, 5s);

  rawClient quiet(s.port, 15s);
  quiet.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(quiet.readUntil("plain").find("200 OK"), std::string::npos);
  began = std::chrono::steady_clock::now();
  closed = false;
  text = quiet.readAll(&closed);
  auto idle = std::chrono::steady_clock::now() - began;
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "");
  EXPECT_GE(idle, 1200ms);
  EXPECT_LT(idle, 4s);
}

TEST_F(ServerTest, ThrowingHandlerAnswers500AndServerGoesOn) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  auto r = runCommand("curl -s -i '" + s.url("http", "/throw") + "'");
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 500 Internal Server Error\r\n")) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\n\r\n500 Internal Server Error\n")) << r.out;
  auto again = runCommand("curl -s '" + s.url("http", "/hello") + "'");
  EXPECT_EQ(again.out, "hello GET /hello -  plain");
}

TEST_F(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  testRoutes t;
  auto& cancelled = t.cancelled;
  auto& started = t.started;
  runningServer s(std::move(t.routes));
  {
    rawClient c(s.port);
    c.send("GET /wait-for-cancel HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(eventually([&] { return started.load() == 1; }));
  }
  EXPECT_TRUE(eventually([&] { return cancelled.load() == 1; }, 5s));
}

TEST_F(ServerTest, ResponseNotWrittenInTimeIsLost) {
  testRoutes t;
  serverLimits limits;
  limits.writeTimeout = 500ms;
  runningServer s(std::move(t.routes), limits);
  rawClient c(s.port);
  c.send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  auto text = c.readAll(&closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(text, "");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
}

TEST_F(ServerTest, GracefulStopLetsRequestsFinishAndClosesIdleConnections) {
  testRoutes t;
  auto s = std::make_unique<runningServer>(std::move(t.routes));
  rawClient idle(s->port);
  idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(idle.readUntil("plain").find("200 OK"), std::string::npos);
  auto slow = std::async(std::launch::async, [&] {
    return runCommand("curl -s -i '" + s->url("http", "/slow") + "'");
  });
  std::this_thread::sleep_for(400ms);
  auto began = std::chrono::steady_clock::now();
  s->stop();
  auto stopped = std::chrono::steady_clock::now() - began;
  auto r = slow.get();
  EXPECT_TRUE(r.out.starts_with("HTTP/1.1 200 OK\r\n")) << r.out;
  EXPECT_NE(r.out.find("Connection: close"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("slow done")) << r.out;
  EXPECT_LT(stopped, 4s);
  bool closed = false;
  idle.readAll(&closed);
  EXPECT_TRUE(closed);
  // Nothing listens any more.
  rawClient late(s->port);
  EXPECT_FALSE(late.connected());
}

// The thread named in an answer of "/thread".
std::string threadOf(std::string_view answer) {
  auto at = answer.find("thread ");
  if (at == std::string_view::npos) return "";
  auto end = answer.find(" end", at);
  return std::string(answer.substr(at + 7, end - at - 7));
}

TEST_F(ServerTest, GracefulStopWithConnectionsOnEveryThread) {
  testRoutes t;
  serverLimits limits;
  limits.workers = 3;
  auto s = std::make_unique<runningServer>(std::move(t.routes), limits);
  // Connections are dealt round-robin: three in a row land on three threads.
  std::vector<std::unique_ptr<rawClient>> idle;
  std::set<std::string> threads;
  for (int i = 0; i < 3; ++i) {
    idle.push_back(std::make_unique<rawClient>(s->port));
    idle.back()->send("GET /thread HTTP/1.1\r\nHost: x\r\n\r\n");
    threads.insert(threadOf(idle.back()->readUntil(" end")));
  }
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_FALSE(threads.contains(""));
  // A slow request in progress on every thread (the next three connections).
  std::vector<std::future<std::string>> slow;
  std::vector<std::unique_ptr<rawClient>> busy;
  for (int i = 0; i < 3; ++i) {
    busy.push_back(std::make_unique<rawClient>(s->port));
    busy.back()->send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& b : busy) slow.push_back(std::async(std::launch::async, [c = b.get()] { return c->readAll(); }));
  std::this_thread::sleep_for(300ms);
  auto began = std::chrono::steady_clock::now();
  s->stop();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);  // the slow requests were waited for
  EXPECT_LT(took, 4s);
  for (auto& f : slow) {
    auto text = f.get();
    EXPECT_TRUE(text.starts_with("HTTP/1.1 200 OK\r\n")) << text;
    EXPECT_NE(text.find("Connection: close"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("slow done")) << text;
  }
  for (auto& c : idle) {
    bool closed = false;
    EXPECT_EQ(c->readAll(&closed), "");
    EXPECT_TRUE(closed);
  }
}

TEST_F(ServerTest, GracefulStopClosesIdleHttp2ConnectionsOnEveryThread) {
  testRoutes t;
  serverLimits limits;
  limits.workers = 2;
  auto s = std::make_unique<runningServer>(std::move(t.routes), limits, pair());
  // Two HTTP/2 clients (one per thread) that open no stream and keep their side open for 4 s:
  // the server must send GOAWAY and close; the output is the server's frames in hex, then
  // s_client's exit status (124 when it was still connected after 10 s).
  std::string preface = R"(PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0)";
  std::string client = "bash -c \"(printf '" + preface + "'; sleep 4) | timeout 10 openssl s_client -quiet -alpn h2 "
                       "-connect 127.0.0.1:" + std::to_string(s->port) +
                       " 2>/dev/null | od -An -v -tx1 | tr -d ' \\n'; echo \\\" status \\${PIPESTATUS[1]}\\\"\"";
  std::vector<std::future<commandResult>> clients;
  for (int i = 0; i < 2; ++i) clients.push_back(std::async(std::launch::async, [&] { return runCommand(client); }));
  std::this_thread::sleep_for(1s);
  auto began = std::chrono::steady_clock::now();
  s->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // nothing in progress to wait for
  for (auto& c : clients) {
    auto r = c.get();
    // GOAWAY: length 8, type 7, flags 0, stream 0, last stream 0, NO_ERROR.
    EXPECT_NE(r.out.find("0000080700000000000000000000000000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" status "), std::string::npos) << r.out;
    EXPECT_FALSE(r.out.ends_with(" status 124\n")) << r.out;
  }
}

// A graceful stop with an HTTP/2 request in progress: the stream gets its whole answer
// (the stop waits for it), then the connection ends.
TEST_F(ServerTest, GracefulStopLetsHttp2StreamsFinish) {
  testRoutes t;
  auto s = std::make_unique<runningServer>(std::move(t.routes), serverLimits{}, pair());
  auto slow = std::async(std::launch::async, [&] {
    return runCommand("curl -sk --http2 -w ' %{http_version} %{http_code}' '" + s->url("https", "/slow") + "'");
  });
  std::this_thread::sleep_for(400ms);
  auto began = std::chrono::steady_clock::now();
  s->stop();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(slow.get().out, "slow done 2 200");
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ServerTest, ConnectionLimitsCloseIdleConnectionsFirst) {
  testRoutes t;
  serverLimits limits;
  limits.maxConnections = 8;
  limits.maxConnectionsPerClient = 3;
  runningServer s(std::move(t.routes), limits);
  auto served = [](rawClient& c) {
    c.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    return c.readUntil("plain").find("200 OK") != std::string::npos;
  };
  auto closedWithNothing = [](rawClient& c) {
    bool closed = false;
    auto text = c.readAll(&closed);
    return closed && text.empty();
  };
  // One client at its share: its longest idle connection makes room for its new one.
  std::vector<std::unique_ptr<rawClient>> a;
  for (int i = 0; i < 4; ++i) {
    a.push_back(std::make_unique<rawClient>(s.port, 10s, "127.0.0.2"));
    EXPECT_TRUE(served(*a.back())) << i;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closedWithNothing(*a[0]));
  // A client whose connections are all busy (here: still sending their first request) is
  // refused at once.
  std::vector<std::unique_ptr<rawClient>> b;
  for (int i = 0; i < 3; ++i) b.push_back(std::make_unique<rawClient>(s.port, 10s, "127.0.0.3"));
  std::this_thread::sleep_for(100ms);
  rawClient refused(s.port, 10s, "127.0.0.3");
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(closedWithNothing(refused));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);  // not cut by the header time
  // Whole server at its limit (3 + 3 + 2): the longest idle connection, whoever's, goes.
  rawClient d1(s.port, 10s, "127.0.0.4"), d2(s.port, 10s, "127.0.0.4");
  EXPECT_TRUE(served(d1));
  EXPECT_TRUE(served(d2));
  rawClient newcomer(s.port, 10s, "127.0.0.1");
  EXPECT_TRUE(served(newcomer));
  EXPECT_TRUE(closedWithNothing(*a[1]));
  EXPECT_TRUE(served(*a[2]));  // the others stay
  EXPECT_TRUE(served(d1));
}

TEST_F(ServerTest, AnIdleHttp2ConnectionMakesRoomAtTheLimit) {
  testRoutes t;
  serverLimits limits;
  limits.maxConnections = 1;
  limits.maxConnectionsPerClient = 2;
  runningServer s(std::move(t.routes), limits, pair());
  // An HTTP/2 client with no stream open holds the only place (for up to 10 s).
  std::string preface = R"(PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0)";
  auto idle = std::async(std::launch::async, [&] {
    return runCommand("bash -c \"(printf '" + preface + "'; sleep 4) | timeout 10 openssl s_client -quiet -alpn h2 "
                      "-connect 127.0.0.1:" + std::to_string(s.port) + " >/dev/null 2>&1; echo status \\$?\"");
  });
  std::this_thread::sleep_for(1s);
  auto began = std::chrono::steady_clock::now();
  auto r = runCommand("curl -sk --http1.1 '" + s.url("https", "/hello") + "'");
  EXPECT_EQ(r.out, "hello GET /hello -  tls");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  auto gone = idle.get();
  EXPECT_TRUE(gone.out.starts_with("status ")) << gone.out;
  EXPECT_NE(gone.out, "status 124\n");  // closed by the server, not still waiting
}

TEST_F(ServerTest, AtTheConnectionLimitWithNothingIdleAcceptingWaits) {
  testRoutes t;
  serverLimits limits;
  limits.maxConnections = 2;
  limits.maxConnectionsPerClient = 2;
  runningServer s(std::move(t.routes), limits);
  std::vector<std::future<commandResult>> slow;
  for (int i = 0; i < 2; ++i)
    slow.push_back(std::async(std::launch::async, [&] {
      return runCommand("curl -s -o /dev/null -w '%{http_code}' '" + s.url("http", "/slow") + "'");
    }));
  std::this_thread::sleep_for(400ms);
  auto began = std::chrono::steady_clock::now();
  auto late = runCommand("curl -s -w ' %{http_code}' '" + s.url("http", "/hello") + "'");
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(late.out, "hello GET /hello -  plain 200");
  EXPECT_GE(waited, 700ms);  // until a slow request ended and its connection closed
  for (auto& f : slow) EXPECT_EQ(f.get().out, "200");
}

TEST_F(ServerTest, GracefulStopEndsAtTheDeadline) {
  testRoutes t;
  serverLimits limits;
  limits.shutdownGrace = 1s;
  runningServer s(std::move(t.routes), limits);
  rawClient c(s.port);
  c.send("GET /sleep HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(200ms);
  auto began = std::chrono::steady_clock::now();
  s.stop();
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);
}

TEST_F(ServerTest, HttpsWithAlpnChoosingTheProtocol) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  struct {
    const char* option;
    const char* version;
  } cases[] = {{"--http1.1", "1.1"}, {"--http2", "2"}};
  for (const auto& c : cases) {
    auto r = runCommand(std::string("curl -sk -i ") + c.option + " -w '\n%{http_version}' -H 'X-Probe: tp' '" +
                        s.url("https", "/hello?n=3") + "'");
    EXPECT_TRUE(r.out.ends_with(std::string("hello GET /hello 3 tp tls\n") + c.version)) << r.out;
    if (std::string_view(c.version) == "2") {
      EXPECT_NE(r.out.find("\r\nx-tidewharf-agent-certificate-sha256: abc\r\n"), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\r\ndate: "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\r\ncontent-length: 25\r\n"), std::string::npos) << r.out;
    } else {
      EXPECT_NE(r.out.find("\r\nX-Tidewharf-Agent-Certificate-Sha256: abc\r\n"), std::string::npos) << r.out;
    }
  }
  auto alpn = runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) +
                         " -alpn h2,http/1.1 </dev/null 2>/dev/null");
  EXPECT_NE(alpn.out.find("ALPN protocol: h2"), std::string::npos) << alpn.out;
  auto h1 = runCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) +
                       " -alpn http/1.1 </dev/null 2>/dev/null");
  EXPECT_NE(h1.out.find("ALPN protocol: http/1.1"), std::string::npos) << h1.out;
  // HTTP/2: several streams on one connection, a 404 and a redirect through the same router.
  auto many = runCommand("curl -sk --http2 -o /dev/null -o /dev/null -o /dev/null -w '%{http_code} %{num_connects}\n' '" +
                         s.url("https", "/hello") + "' '" + s.url("https", "/missing") + "' '" +
                         s.url("https", "//hello?x=1") + "'");
  EXPECT_EQ(many.out, "200 1\n404 0\n301 0\n");
  auto redirect = runCommand("curl -sk --http2 -i --path-as-is '" + s.url("https", "/a/../hello?x=1") + "'");
  EXPECT_NE(redirect.out.find("\r\nlocation: /hello?x=1\r\n"), std::string::npos) << redirect.out;
}

TEST_F(ServerTest, TlsParameters) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  std::string connect = "openssl s_client -connect 127.0.0.1:" + std::to_string(s.port) + " ";
  struct {
    std::string options;
    bool accepted;
  } cases[] = {
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-CHACHA20-POLY1305", true},
      {"-tls1_3", true},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", false},  // CBC suites are not offered
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", false},
      {"-tls1_3 -groups X25519", true},
      {"-tls1_2 -groups P-256", true},
      {"-tls1_3 -groups P-521", true},
      {"-tls1_2 -groups ffdhe2048", false},
  };
  for (const auto& c : cases) {
    auto r = runCommand(connect + c.options + " </dev/null 2>&1");
    bool accepted = r.out.find("Cipher is (NONE)") == std::string::npos && r.status == 0 &&
                    r.out.find("New, TLS") != std::string::npos;
    EXPECT_EQ(accepted, c.accepted) << c.options << "\n" << r.out;
  }
  // No client certificate is asked for.
  auto r = runCommand(connect + "</dev/null 2>&1");
  EXPECT_EQ(r.out.find("Acceptable client certificate CA names"), std::string::npos);
}

// A full TLS 1.3 handshake hands out one session ticket, and a client resumes with it.
TEST_F(ServerTest, OneSessionTicketThatResumes) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  auto session = cert_->dir / "resume.pem";
  std::string connect = "openssl s_client -tls1_3 -connect 127.0.0.1:" + std::to_string(s.port) + " ";
  // The ticket comes after the handshake: send a request and wait for its answer.
  std::string request = "(printf 'GET /hello HTTP/1.1\\r\\nHost: x\\r\\nConnection: close\\r\\n\\r\\n'; sleep 1) | ";
  auto full = runCommand("bash -c \"" + request + connect + "-msg -ign_eof -sess_out " + session.string() + " 2>&1\"");
  std::size_t tickets = 0;
  for (auto at = full.out.find("NewSessionTicket"); at != std::string::npos; at = full.out.find("NewSessionTicket", at + 1))
    ++tickets;
  EXPECT_EQ(tickets, 1u) << full.out;
  EXPECT_NE(full.out.find("New, TLSv1.3"), std::string::npos) << full.out;
  auto resumed = runCommand("bash -c \"" + request + connect + "-ign_eof -sess_in " + session.string() + " 2>&1\"");
  EXPECT_NE(resumed.out.find("Reused, TLSv1.3"), std::string::npos) << resumed.out;
  EXPECT_NE(resumed.out.find("hello GET /hello"), std::string::npos) << resumed.out;
  std::filesystem::remove(session);
}

TEST_F(ServerTest, TlsGarbageDoesNotStopTheServer) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  for (std::string junk : {std::string("GET / HTTP/1.1\r\n\r\n"), std::string(3000, '\x16'), std::string("\x16\x03\x01")}) {
    rawClient c(s.port, 6s);
    c.send(junk);
    bool closed = false;
    c.readAll(&closed);
    EXPECT_TRUE(closed);
  }
  auto r = runCommand("curl -sk --http2 '" + s.url("https", "/hello") + "'");
  EXPECT_EQ(r.out, "hello GET /hello -  tls");
}

// ---- the TLS stream against peers that cut, slow or end their bytes ----

// The body of an HTTP/1.1 answer, chunks joined.
std::string answerBody(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  if (at == std::string::npos) return "";
  std::string body = answer.substr(at + 4);
  if (answer.find("Transfer-Encoding: chunked") == std::string::npos) return body;
  std::string joined;
  for (std::size_t pos = 0;;) {
    auto eol = body.find("\r\n", pos);
    if (eol == std::string::npos) return joined;
    auto size = std::stoul(body.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) return joined;
    joined += body.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
}

TEST_F(ServerTest, TlsRequestsArrivingInPieces) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  struct {
    const char* name;
    std::size_t recordBytes, segmentBytes;
  } cases[] = {
      {"whole", 16384, 1 << 20},
      {"one byte per record", 1, 1 << 20},
      {"records cut into one-byte segments", 16384, 1},
      {"one-byte records in segments of 7 bytes", 1, 7},
  };
  for (const auto& c : cases) {
    tlsPeer p(s.port);
    p.segmentBytes = c.segmentBytes;  // the handshake's records too
    ASSERT_TRUE(p.handshake()) << c.name;
    p.recordBytes = c.recordBytes;
    ASSERT_TRUE(p.send("GET /hello?n=5 HTTP/1.1\r\nHost: x\r\nX-Probe: cut\r\n\r\n")) << c.name;
    auto first = p.readUntil(" tls");
    EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << c.name << "\n" << first;
    EXPECT_TRUE(first.ends_with("hello GET /hello 5 cut tls")) << c.name << "\n" << first;
    // The same connection goes on to a second request, cut the same way.
    ASSERT_TRUE(p.send("GET /hello?n=6 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")) << c.name;
    auto second = p.read();
    EXPECT_TRUE(second.ends_with("hello GET /hello 6  tls")) << c.name << "\n" << second;
    EXPECT_TRUE(p.sawEnd()) << c.name;
  }
}

// The server's writes outrun a peer that takes one byte per read: every byte arrives once
// and in order, whether the answer is one write or streamed in parts.
TEST_F(ServerTest, TlsAnswerToAReaderTakingOneByteAtATime) {
  testRoutes t;
  serverLimits limits;
  limits.writeTimeout = 120s;  // a sanitizer build reads slowly
  runningServer s(std::move(t.routes), limits, pair());
  std::string streamed = "first;";
  for (int i = 0; i < 2000; ++i) streamed += "part " + std::to_string(i) + ";" + std::string(1000, 'x') + "\n";
  struct {
    const char* path;
    std::string body;
  } cases[] = {{"/large", largeBody()}, {"/stream", streamed}};
  for (const auto& c : cases) {
    tlsPeer p(s.port, 0, "http/1.1", 60s);
    ASSERT_TRUE(p.handshake()) << c.path;
    ASSERT_TRUE(p.send(std::string("GET ") + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    p.readBytes = 1;
    auto answer = p.read();
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << c.path;
    auto body = answerBody(answer);
    EXPECT_EQ(body.size(), c.body.size()) << c.path;
    EXPECT_TRUE(body == c.body) << c.path;
  }
}

// A peer that ends the connection, with or without close_notify, before, during or after
// its request: the server closes its side at once, answers nothing more, and goes on.
TEST_F(ServerTest, TlsPeerEndingTheConnection) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  struct {
    const char* name;
    bool answeredFirst;    // a whole request answered before
    const char* partial;   // then part of the next one
    bool closeNotify;      // then close_notify, else only the TCP end
  } cases[] = {
      {"close_notify while idle", true, "", true},
      {"end of TCP while idle", true, "", false},
      {"close_notify in the middle of a request", false, "GET /hello HTTP/1.1\r\nHo", true},
      {"end of TCP in the middle of a request", false, "GET /hello HTTP/1.1\r\nHo", false},
      {"close_notify after a request line", true, "GET /hello HTTP/1.1\r\n", true},
  };
  for (const auto& c : cases) {
    tlsPeer p(s.port);
    ASSERT_TRUE(p.handshake()) << c.name;
    if (c.answeredFirst) {
      ASSERT_TRUE(p.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_TRUE(p.readUntil(" tls").ends_with("hello GET /hello -  tls")) << c.name;
    }
    p.send(c.partial);
    if (c.closeNotify) p.sendCloseNotify();
    p.shutdownWrite();
    auto began = std::chrono::steady_clock::now();
    auto rest = p.read();
    EXPECT_EQ(rest, "") << c.name;
    EXPECT_TRUE(p.sawEnd()) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2s) << c.name;  // not the header or idle time
  }
  // A peer gone in the middle of a streamed answer: the server's writes end (loopback
  // buffers may take the whole answer first) and it goes on.
  {
    tlsPeer p(s.port);
    ASSERT_TRUE(p.handshake());
    ASSERT_TRUE(p.send("GET /stream HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(p.read(20000).size(), 20000u);
    p.tcp().close();
  }
  int seen = -1;
  EXPECT_TRUE(eventually([&] {
    int now = t.parts.load();
    bool still = now == seen;
    seen = now;
    std::this_thread::sleep_for(200ms);
    return still;
  }));
  auto r = runCommand("curl -sk --http1.1 '" + s.url("https", "/hello") + "'");
  EXPECT_EQ(r.out, "hello GET /hello -  tls");
}

// A handshake that stalls is cut at the header time; one still going when a graceful stop
// begins ends the same way, and the stop waits for nothing else.
TEST_F(ServerTest, TlsHandshakesThatStall) {
  testRoutes t;
  serverLimits limits;
  limits.readHeaderTimeout = 1s;
  auto s = std::make_unique<runningServer>(std::move(t.routes), limits, pair());
  struct stalled {
    const char* name;
    std::unique_ptr<tlsPeer> peer;
    std::unique_ptr<rawClient> raw;
  };
  auto open = [&] {
    std::vector<stalled> all;
    for (int i = 0; i < 3; ++i) {
      all.push_back({"a ClientHello and no Finished", std::make_unique<tlsPeer>(s->port), nullptr});
      all.back().peer->startHandshake();
      all.push_back({"half a record header", nullptr, std::make_unique<rawClient>(s->port)});
      all.back().raw->send("\x16\x03\x01");
    }
    return all;
  };
  auto closedWithin = [](stalled& c) {
    auto began = std::chrono::steady_clock::now();
    bool closed = false;
    if (c.peer) {
      c.peer->read();
      closed = c.peer->sawEnd();
    } else {
      c.raw->readAll(&closed);
    }
    return std::make_pair(closed, std::chrono::steady_clock::now() - began);
  };
  auto began = std::chrono::steady_clock::now();
  for (auto& c : open()) {
    auto [closed, waited] = closedWithin(c);
    EXPECT_TRUE(closed) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 4s) << c.name;
    (void)waited;
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, 800ms);

  // Graceful stop with handshakes in progress and an idle TLS connection.
  auto stalledOnes = open();
  tlsPeer idle(s->port);
  ASSERT_TRUE(idle.handshake());
  ASSERT_TRUE(idle.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(idle.readUntil(" tls").ends_with("tls"));
  began = std::chrono::steady_clock::now();
  s->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 4s);
  idle.read();
  EXPECT_TRUE(idle.sawEnd());
  for (auto& c : stalledOnes) EXPECT_TRUE(closedWithin(c).first) << c.name;
}

// Renegotiation is refused (TLS 1.2; TLS 1.3 has none): the connection does not go on.
TEST_F(ServerTest, TlsRenegotiationRefused) {
  testRoutes t;
  runningServer s(std::move(t.routes), {}, pair());
  tlsPeer p(s.port, TLS1_2_VERSION);
  ASSERT_TRUE(p.handshake());
  ASSERT_TRUE(p.send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(p.readUntil(" tls").ends_with("hello GET /hello -  tls"));
  EXPECT_FALSE(p.renegotiate());
  auto r = runCommand("curl -sk --http1.1 '" + s.url("https", "/hello") + "'");
  EXPECT_EQ(r.out, "hello GET /hello -  tls");
}

TEST_F(ServerTest, Http2HeaderLimitAndReset) {
  testRoutes t;
  auto& cancelled = t.cancelled;
  auto& started = t.started;
  runningServer s(std::move(t.routes), {}, pair());
  auto big = runCommand("curl -sk --http2 -i -H 'X-Big: " + std::string(21000, 'b') + "' '" +
                        s.url("https", "/hello") + "'");
  EXPECT_TRUE(big.out.starts_with("HTTP/2 431")) << big.out.substr(0, 200);
  EXPECT_TRUE(big.out.ends_with("431 Request Header Fields Too Large")) << big.out;
  auto bigH1 = runCommand("curl -sk --http1.1 -i -H 'X-Big: " + std::string(21000, 'b') + "' '" +
                          s.url("https", "/hello") + "'");
  EXPECT_TRUE(bigH1.out.starts_with("HTTP/1.1 431 Request Header Fields Too Large")) << bigH1.out.substr(0, 200);
  auto fits = runCommand("curl -sk --http2 -o /dev/null -o /dev/null -o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(16000, 'b') +
                         "' '" + s.url("https", "/hello") + "'");
  EXPECT_EQ(fits.out, "200");
  // A client that gives up resets its stream: the handler's context ends.
  runCommand("curl -sk --http2 --max-time 1 '" + s.url("https", "/wait-for-cancel") + "'");
  EXPECT_EQ(started.load(), 1);
  EXPECT_TRUE(eventually([&] { return cancelled.load() == 1; }, 5s));
  // And the same over HTTPS/1.1.
  runCommand("curl -sk --http1.1 --max-time 1 '" + s.url("https", "/wait-for-cancel") + "'");
  EXPECT_TRUE(eventually([&] { return cancelled.load() == 2; }, 5s));
}

TEST_F(ServerTest, StreamedAnswers) {
  testRoutes t;
  auto& parts = t.parts;
  runningServer s(std::move(t.routes), {}, pair());
  std::string whole = "first;";
  for (int i = 0; i < 2000; ++i) whole += "part " + std::to_string(i) + ";" + std::string(1000, 'x') + "\n";
  auto body = cert_->dir / "body";
  auto same = [&] {  // the body curl or nghttp saved, compared without printing 2 MB
    std::ifstream in(body, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(body);
    return got == whole;
  };
  const std::string url = s.url("https", "/stream");

  // HTTP/1.1: chunked, no length; the connection serves the next request afterwards.
  auto h1 = runCommand("curl -sk -D - --http1.1 -o " + body.string() + " -o /dev/null -w '%{num_connects}\n' '" +
                       url + "' '" + s.url("https", "/hello") + "'");
  EXPECT_NE(h1.out.find("\r\nTransfer-Encoding: chunked\r\n"), std::string::npos) << h1.out;
  EXPECT_EQ(h1.out.find("Content-Length: " + std::to_string(whole.size())), std::string::npos) << h1.out;
  EXPECT_NE(h1.out.find("\r\n\r\n1\nHTTP/1.1 200 OK\r\n"), std::string::npos) << h1.out;
  EXPECT_TRUE(h1.out.ends_with("\r\n\r\n0\n")) << h1.out;
  EXPECT_TRUE(same());
  auto raw = runCommand("curl -sk --raw --http1.1 '" + url + "' | tail -c 7 | od -An -c");
  EXPECT_EQ(raw.out, "  \\r  \\n   0  \\r  \\n  \\r  \\n\n") << "the last chunk";
  // HTTP/1.0 knows no chunks: the body ends with the connection.
  auto h10 = runCommand("curl -sk -D - --http1.0 -o " + body.string() + " '" + url + "'");
  EXPECT_NE(h10.out.find("\r\nConnection: close\r\n"), std::string::npos) << h10.out;
  EXPECT_EQ(h10.out.find("Transfer-Encoding"), std::string::npos) << h10.out;
  EXPECT_TRUE(same());
  // HTTP/2: no content-length; with a stream window of 1,023 bytes the answer still arrives whole.
  auto h2 = runCommand("curl -sk -D - --http2 -o " + body.string() + " '" + url + "'");
  EXPECT_TRUE(h2.out.starts_with("HTTP/2 200")) << h2.out;
  EXPECT_EQ(h2.out.find("content-length"), std::string::npos) << h2.out;
  EXPECT_TRUE(same());
  runCommand("nghttp -w 10 -W 14 '" + url + "' 2>/dev/null > " + body.string());
  EXPECT_TRUE(same());

  // A peer that opens no window gets no part made: the session asks for the next part only
  // when it can leave.
  parts = 0;
  auto shut = runCommand("timeout 2 nghttp -w 0 -W 0 '" + url + "'");
  EXPECT_EQ(shut.out.size(), 0u);
  EXPECT_EQ(parts.load(), 0);
}

TEST_F(ServerTest, ListenFailuresAreReturned) {
  testRoutes t;
  runningServer s(std::move(t.routes));
  server other{router{}};
  auto busy = other.listen("127.0.0.1", std::to_string(s.port), std::nullopt);
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message,
            "listen tcp 127.0.0.1:" + std::to_string(s.port) + ": bind: address already in use");
  server third{router{}};
  auto missing = third.listen("127.0.0.1", "0", tlsFiles{"/nonexistent/agent.crt", "/nonexistent/agent.key"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "open /nonexistent/agent.crt: no such file or directory");
}

// ---- the HTTP/2 session core, fed frames in process ----

namespace {

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::size_t n = payload.size();
  std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                static_cast<char>(flags)};
  return f + be32(stream) + std::string(payload);
}

std::string settingsFrame(std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> entries) {
  std::string p;
  for (auto [id, value] : entries) p += std::string{static_cast<char>(id >> 8), static_cast<char>(id)} + be32(value);
  return frame(NGHTTP2_SETTINGS, 0, 0, p);
}

struct h2answer {
  int status = 0;
  std::string body;
  bool ended = false;
  std::optional<std::uint32_t> reset;  // RST_STREAM code
  bool resetAfterEnd = false;
  std::vector<std::pair<std::string, std::string>> fields;  // without ":status"
};

// The client side of one session: frames written by hand (header blocks by nghttp2's deflater),
// the server's frames read back and decoded.
class h2peer {
 public:
  h2peer(router routes, serverLimits limits, std::initializer_list<std::pair<std::uint16_t, std::uint32_t>> settings = {})
      : s_(std::move(routes), limits), session_(s_, s_.io().get_executor(), "192.0.2.1:40000") {
    nghttp2_hd_deflate_new(&deflater_, 4096);
    nghttp2_hd_inflate_new(&inflater_);
    EXPECT_TRUE(session_.start());
    send(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + settingsFrame(settings));
  }
  ~h2peer() {
    session_.close();
    busy_.reset();
    s_.io().run_for(3s);
    nghttp2_hd_deflate_del(deflater_);
    nghttp2_hd_inflate_del(inflater_);
  }

  // Acknowledges the server's SETTINGS: its windows and table size apply from here on.
  void ackSettings() {
    nghttp2_hd_deflate_change_table_size(deflater_, serverSettings.at(NGHTTP2_SETTINGS_HEADER_TABLE_SIZE));
    send(frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, ""));
  }

  bool send(std::string_view bytes) {
    if (alive_) alive_ = session_.receive(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    pump();
    return alive_;
  }

  // Runs what is ready (handlers included) and reads what the server wrote.
  void pump() {
    for (int i = 0; i < 20; ++i) {
      s_.io().poll();
      std::string out;
      if (alive_) alive_ = session_.takeOutput(out, std::size_t(-1));
      in_ += out;
      parse();
      if (out.empty() && s_.io().poll() == 0) break;
    }
  }

  std::string headerBlock(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    std::string out(nghttp2_hd_deflate_bound(deflater_, nva.data(), nva.size()), '\0');
    auto n = nghttp2_hd_deflate_hd(deflater_, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return out;
  }

  // HEADERS (and CONTINUATION frames when the block is larger than one frame).
  std::string headers(std::uint32_t stream, const std::vector<std::pair<std::string, std::string>>& fields, bool end) {
    std::string block = headerBlock(fields), out;
    std::uint8_t endStream = end ? NGHTTP2_FLAG_END_STREAM : 0;
    for (std::size_t at = 0, i = 0; at < block.size() || i == 0; at += 16384, ++i) {
      auto piece = std::string_view(block).substr(at, 16384);
      bool last = at + 16384 >= block.size();
      std::uint8_t flags = static_cast<std::uint8_t>((i == 0 ? endStream : 0) | (last ? NGHTTP2_FLAG_END_HEADERS : 0));
      out += frame(i == 0 ? NGHTTP2_HEADERS : NGHTTP2_CONTINUATION, flags, stream, piece);
    }
    return out;
  }

  static std::vector<std::pair<std::string, std::string>> get(std::string path, std::string method = "GET") {
    return {{":method", std::move(method)}, {":scheme", "https"}, {":authority", "agent"}, {":path", std::move(path)}};
  }

  // Sends a body on a stream within the windows the server gives, reading its WINDOW_UPDATEs.
  // Returns the bytes sent; stops when the server gives no more room.
  std::size_t sendBody(std::uint32_t stream, std::size_t size, bool end) {
    std::size_t sent = 0;
    while (sent < size && alive_) {
      long room = std::min({connWindow_, streamWindow(stream), 16384L, static_cast<long>(size - sent)});
      if (room <= 0) break;
      bool last = sent + static_cast<std::size_t>(room) == size;
      connWindow_ -= room;
      streamWindows_[stream] = streamWindow(stream) - room;
      sent += static_cast<std::size_t>(room);
      if (!send(frame(NGHTTP2_DATA, last && end ? NGHTTP2_FLAG_END_STREAM : 0, stream, std::string(static_cast<std::size_t>(room), 'b'))))
        break;
    }
    return sent;
  }

  http2Session& session() { return session_; }
  asio::io_context& io() { return s_.io(); }
  bool alive() const { return alive_; }

  std::map<std::uint16_t, std::uint32_t> serverSettings;
  std::map<std::uint32_t, h2answer> answers;
  std::optional<std::uint32_t> goAwayCode;
  std::optional<std::uint32_t> goAwayLastStream;
  std::size_t windowCredit = 0;  // WINDOW_UPDATE increments received, all streams and the connection

 private:
  long streamWindow(std::uint32_t stream) {
    auto it = streamWindows_.find(stream);
    return it != streamWindows_.end() ? it->second : static_cast<long>(serverSettings.count(NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) ? serverSettings[NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE] : 65535);
  }

  void parse() {
    while (in_.size() >= 9) {
      std::size_t len = (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) | std::uint8_t(in_[2]);
      if (in_.size() < 9 + len) return;
      auto type = static_cast<std::uint8_t>(in_[3]);
      auto flags = static_cast<std::uint8_t>(in_[4]);
      std::uint32_t id = 0;
      for (int i = 5; i < 9; ++i) id = (id << 8) | std::uint8_t(in_[i]);
      id &= 0x7fffffffu;
      std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (std::size_t i = at; i < at + 4; ++i) v = (v << 8) | std::uint8_t(payload[i]);
        return v;
      };
      switch (type) {
        case NGHTTP2_SETTINGS:
          if (!(flags & NGHTTP2_FLAG_ACK))
            for (std::size_t at = 0; at + 6 <= payload.size(); at += 6)
              serverSettings[static_cast<std::uint16_t>((std::uint8_t(payload[at]) << 8) | std::uint8_t(payload[at + 1]))] = u32(at + 2);
          break;
        case NGHTTP2_HEADERS:
        case NGHTTP2_CONTINUATION:
          block_ += payload;
          if (type == NGHTTP2_HEADERS) {
            blockStream_ = id;
            blockEnds_ = flags & NGHTTP2_FLAG_END_STREAM;
          }
          if (flags & NGHTTP2_FLAG_END_HEADERS) decode();
          break;
        case NGHTTP2_DATA:
          answers[id].body += payload;
          if (flags & NGHTTP2_FLAG_END_STREAM) answers[id].ended = true;
          break;
        case NGHTTP2_RST_STREAM:
          answers[id].reset = u32(0);
          answers[id].resetAfterEnd = answers[id].ended;
          break;
        case NGHTTP2_GOAWAY:
          goAwayLastStream = u32(0) & 0x7fffffffu;
          goAwayCode = u32(4);
          break;
        case NGHTTP2_WINDOW_UPDATE: {
          auto inc = u32(0) & 0x7fffffffu;
          windowCredit += inc;
          if (id == 0)
            connWindow_ += inc;
          else
            streamWindows_[id] = streamWindow(id) + inc;
          break;
        }
        default:
          break;
      }
    }
  }

  void decode() {
    auto* p = reinterpret_cast<std::uint8_t*>(block_.data());
    std::size_t left = block_.size();
    for (;;) {
      nghttp2_nv nv;
      int flags = 0;
      auto n = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, 1);
      ASSERT_GE(n, 0);
      p += n;
      left -= static_cast<std::size_t>(n);
      if (flags & NGHTTP2_HD_INFLATE_EMIT) {
        std::string_view name(reinterpret_cast<char*>(nv.name), nv.namelen);
        std::string value(reinterpret_cast<char*>(nv.value), nv.valuelen);
        if (name == ":status")
          answers[blockStream_].status = std::stoi(value);
        else
          answers[blockStream_].fields.emplace_back(name, value);
      }
      if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
      if (n == 0 && left == 0) break;
    }
    nghttp2_hd_inflate_end_headers(inflater_);
    if (blockEnds_) answers[blockStream_].ended = true;
    block_.clear();
  }

  server::impl s_;
  http2Session session_;
  asio::executor_work_guard<asio::io_context::executor_type> busy_ = asio::make_work_guard(s_.io());
  nghttp2_hd_deflater* deflater_ = nullptr;
  nghttp2_hd_inflater* inflater_ = nullptr;
  std::string in_, block_;
  std::uint32_t blockStream_ = 0;
  bool blockEnds_ = false;
  bool alive_ = true;
  long connWindow_ = 65535;
  std::map<std::uint32_t, long> streamWindows_;
};

router sessionRoutes() {
  router routes;
  routes.handle("/size", [](request& r, response& w) -> awaitable<void> {
    w.body = std::to_string(r.body.size()) + " " + std::string(r.header.get("x-probe").value_or("-"));
    co_return;
  }, true);
  routes.handle("/big", [](request&, response& w) -> awaitable<void> {
    w.body = std::string(40000, 'x');
    co_return;
  }, true);
  // Waits ms milliseconds (20 s unless given), or until the stream ends.
  routes.handle("/wait", [](request& r, response& w) -> awaitable<void> {
    co_await sleepFor(std::chrono::milliseconds(std::stoi(r.queryValue("ms").value_or("20000"))), r.ctx);
    w.body = "waited";
  });
  return routes;
}

}  // namespace

TEST(Http2Session, AdvertisesItsLimits) {
  serverLimits limits;
  h2peer peer(sessionRoutes(), limits);
  EXPECT_EQ(peer.serverSettings[NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE], 20480u);
  EXPECT_LE(peer.serverSettings[NGHTTP2_SETTINGS_HEADER_TABLE_SIZE], 4096u);
  EXPECT_LE(peer.serverSettings[NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE], 65535u);
  EXPECT_EQ(peer.serverSettings[NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS], 100u);
}

// A body is counted and dropped: the window the server gives is small, and it reopens as the
// bytes go, so a whole 1 MiB body passes while the server holds none of it. Past 1 MiB the
// stream is reset.
TEST(Http2Session, BodiesAreDroppedBehindASmallWindow) {
  serverLimits limits;
  h2peer peer(sessionRoutes(), limits);
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/size", "POST"), false)));
  EXPECT_EQ(peer.sendBody(1, 1 << 20, true), std::size_t(1) << 20);
  EXPECT_EQ(peer.answers[1].status, 200);
  EXPECT_EQ(peer.answers[1].body, "0 -");
  EXPECT_GE(peer.windowCredit, (std::size_t(1) << 20) - 65535 - limits.streamWindow);

  ASSERT_TRUE(peer.send(peer.headers(3, h2peer::get("/size", "POST"), false)));
  peer.sendBody(3, (1 << 20) + 1, true);
  EXPECT_EQ(peer.answers[3].reset, NGHTTP2_REFUSED_STREAM);
  EXPECT_EQ(peer.answers[3].status, 0);
  EXPECT_TRUE(peer.alive());
}

// A peer that never opens its window: the answers it does not take are held only up to the
// bound (later ones are reset), once the window opens the held answer leaves whole, and
// streams past the concurrency limit end the connection.
TEST(Http2Session, ShutWindowBoundsWhatAConnectionHolds) {
  serverLimits limits;
  limits.maxWaitingAnswerBytes = 64 * 1024;
  h2peer peer(sessionRoutes(), limits, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  peer.ackSettings();
  for (std::uint32_t id : {1u, 3u, 5u}) ASSERT_TRUE(peer.send(peer.headers(id, h2peer::get("/big"), true)));
  EXPECT_EQ(peer.answers[1].status, 200);
  EXPECT_EQ(peer.answers[1].body, "");
  EXPECT_FALSE(peer.answers[1].reset);
  EXPECT_EQ(peer.answers[3].reset, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(peer.answers[5].reset, NGHTTP2_ENHANCE_YOUR_CALM);

  peer.send(settingsFrame({{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 65535}}));
  EXPECT_EQ(peer.answers[1].body.size(), 40000u);
  EXPECT_EQ(peer.answers[1].body.find_first_not_of('x'), std::string::npos);
  EXPECT_TRUE(peer.answers[1].ended);

  // 100 open streams fill the concurrency limit; a peer that opens one more (knowing the
  // limit) loses the connection.
  std::uint32_t id = 7;
  for (int i = 0; i < 100; ++i, id += 2) ASSERT_TRUE(peer.send(peer.headers(id, h2peer::get("/size", "POST"), false)));
  EXPECT_FALSE(peer.goAwayCode);
  peer.send(peer.headers(id, h2peer::get("/size", "POST"), false));
  EXPECT_EQ(peer.goAwayCode, NGHTTP2_PROTOCOL_ERROR);
}

// Idle time counts from the last stream: PINGs do not keep a connection open. A peer that
// never acknowledges the server's SETTINGS is cut.
TEST(Http2Session, PingsDoNotKeepAConnectionOpen) {
  serverLimits limits;
  limits.idleTimeout = 600ms;
  h2peer peer(sessionRoutes(), limits);
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/size"), true)));
  ASSERT_EQ(peer.answers[1].status, 200);
  EXPECT_FALSE(peer.session().sweep(steadyClock::now()));
  std::this_thread::sleep_for(400ms);
  ASSERT_TRUE(peer.send(frame(NGHTTP2_PING, 0, 0, "12345678")));
  EXPECT_TRUE(peer.session().sweep(steadyClock::now() + 250ms));
  peer.pump();
  EXPECT_EQ(peer.goAwayCode, NGHTTP2_NO_ERROR);

  h2peer silent(sessionRoutes(), limits);
  silent.send(frame(NGHTTP2_PING, 0, 0, "12345678"));
  EXPECT_FALSE(silent.session().sweep(steadyClock::now() + 500ms));
  EXPECT_TRUE(silent.session().sweep(steadyClock::now() + 11s));
  silent.pump();
  EXPECT_EQ(silent.goAwayCode, NGHTTP2_SETTINGS_TIMEOUT);
}

// A header block that expands past the limit through the peer's compression table: the stream
// gets its whole 431 answer, then a reset, and the rest of the block is not read (the
// connection's table stays in step, so the next request is served). A connection that keeps
// doing it is closed.
TEST(Http2Session, OversizedHeaderBlockIsAnsweredAndNotReadFurther) {
  serverLimits limits;
  h2peer peer(sessionRoutes(), limits);  // the settings not acknowledged: a 4,096-byte table
  // One 16 KB frame that stores a 4,000-byte value in the table, then names it by index
  // (one byte) until the frame is full: about 49 MB once decoded.
  auto amplified = [](std::uint32_t stream) {
    std::string b = "\x82\x87";                                      // :method GET, :scheme https
    b += std::string("\x04\x05/size", 7);                             // :path
    b += std::string("\x01\x05" "agent", 7);                          // :authority
    b += std::string("\x40\x03x-a\x7f\xa1\x1e", 8) + std::string(4000, 'a');  // x-a, stored
    b += std::string(16384 - b.size(), '\xbe');                        // x-a again, by index
    return frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS, stream, b);
  };
  ASSERT_TRUE(peer.send(amplified(1)));
  EXPECT_EQ(peer.answers[1].status, 431);
  EXPECT_EQ(peer.answers[1].body, "431 Request Header Fields Too Large");
  EXPECT_TRUE(peer.answers[1].ended);
  EXPECT_TRUE(peer.answers[1].resetAfterEnd);
  EXPECT_EQ(peer.answers[1].reset, NGHTTP2_NO_ERROR);

  ASSERT_TRUE(peer.send(peer.headers(3, {{":method", "GET"}, {":scheme", "https"}, {":authority", "agent"}, {":path", "/size"}, {"x-probe", "p"}}, true)));
  EXPECT_EQ(peer.answers[3].status, 200);
  EXPECT_EQ(peer.answers[3].body, "0 p");

  std::uint32_t id = 5;
  for (; id < 5 + 2 * 20 && !peer.goAwayCode; id += 2) peer.send(amplified(id));
  EXPECT_EQ(peer.goAwayCode, NGHTTP2_ENHANCE_YOUR_CALM);
  EXPECT_EQ(id, 5u + 2 * 8);  // on the ninth block over the limit
  EXPECT_FALSE(peer.session().wantRead());
}

// Decoded header bytes per connection per second are bounded, blocks within the limit included.
TEST(Http2Session, HeaderBytesPerSecondAreBounded) {
  serverLimits limits;
  limits.headerBytesPerSecond = 64 * 1024;
  h2peer peer(sessionRoutes(), limits);
  peer.ackSettings();
  auto fields = h2peer::get("/size");
  fields.emplace_back("x-pad", std::string(10000, 'p'));
  for (std::uint32_t id = 1; id < 30 && !peer.goAwayCode; id += 2) peer.send(peer.headers(id, fields, true));
  EXPECT_EQ(peer.answers[1].status, 200);
  EXPECT_EQ(peer.goAwayCode, NGHTTP2_ENHANCE_YOUR_CALM);
}

// The read limits of each stream, on the session's clock: a header block not finished within
// the header time, and a request not whole within the read time, are reset; a whole request
// whose handler is still at work is not, and the connection is never idle while streams are
// open.
TEST(Http2Session, StreamsPastTheirReadTimesAreReset) {
  serverLimits limits;
  h2peer peer(sessionRoutes(), limits);
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/size", "POST"), false)));  // its body never ends
  peer.sendBody(1, 100, false);
  ASSERT_TRUE(peer.send(peer.headers(3, h2peer::get("/wait"), true)));  // whole, the handler waits
  // A header block that never gets its last frame.
  std::string block = peer.headerBlock(h2peer::get("/size"));
  ASSERT_TRUE(peer.send(frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_STREAM, 5, block)));
  auto t0 = steadyClock::now();
  struct {
    steadyClock::duration after;
    std::optional<std::uint32_t> reset1, reset3, reset5;
  } steps[] = {
      {limits.readHeaderTimeout - 300ms, std::nullopt, std::nullopt, std::nullopt},
      {limits.readHeaderTimeout + 300ms, std::nullopt, std::nullopt, NGHTTP2_CANCEL},
      {limits.readTimeout + 300ms, NGHTTP2_CANCEL, std::nullopt, NGHTTP2_CANCEL},
      {limits.idleTimeout + 1s, NGHTTP2_CANCEL, std::nullopt, NGHTTP2_CANCEL},
  };
  for (const auto& step : steps) {
    auto at = std::chrono::duration_cast<std::chrono::milliseconds>(step.after).count();
    EXPECT_FALSE(peer.session().sweep(t0 + step.after)) << at;
    peer.pump();
    EXPECT_EQ(peer.answers[1].reset, step.reset1) << at;
    EXPECT_EQ(peer.answers[3].reset, step.reset3) << at;
    EXPECT_EQ(peer.answers[5].reset, step.reset5) << at;
  }
  EXPECT_EQ(peer.session().pendingRequests(), 1u);  // the waiting handler
  EXPECT_FALSE(peer.goAwayCode);
}

// The write deadline, counted from the end of a stream's header block: a handler that has not
// answered by then loses its stream (INTERNAL_ERROR), and so does an answer the peer will not
// take (CANCEL); an answer that left in time is not touched.
TEST(Http2Session, AnswersNotWrittenByTheDeadlineAreReset) {
  serverLimits limits;
  limits.writeTimeout = 300ms;
  h2peer peer(sessionRoutes(), limits, {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 0}});
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/wait"), true)));
  ASSERT_TRUE(peer.send(peer.headers(3, h2peer::get("/big"), true)));  // no window to leave by
  ASSERT_TRUE(peer.send(peer.headers(5, h2peer::get("/size"), true) + frame(NGHTTP2_WINDOW_UPDATE, 0, 5, be32(1000))));
  EXPECT_EQ(peer.answers[3].status, 200);
  EXPECT_TRUE(peer.answers[5].ended);
  EXPECT_EQ(peer.answers[5].body, "0 -");
  EXPECT_FALSE(peer.answers[1].reset);
  EXPECT_FALSE(peer.answers[3].reset);

  peer.io().run_for(limits.writeTimeout + 300ms);
  peer.pump();
  EXPECT_EQ(peer.answers[1].status, 0);
  EXPECT_EQ(peer.answers[1].reset, NGHTTP2_INTERNAL_ERROR);
  EXPECT_EQ(peer.answers[3].body, "");
  EXPECT_EQ(peer.answers[3].reset, NGHTTP2_CANCEL);
  EXPECT_FALSE(peer.answers[5].reset);
  EXPECT_EQ(peer.session().pendingRequests(), 0u);
  EXPECT_TRUE(peer.alive());
  EXPECT_FALSE(peer.goAwayCode);
}

// A graceful stop sends GOAWAY naming the last stream taken: that stream still gets its
// answer, a stream opened after it is not served, and once nothing is open the session wants
// neither to read nor to write, so its connection ends.
TEST(Http2Session, GoAwayLetsOpenStreamsFinish) {
  h2peer peer(sessionRoutes(), {});
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/wait?ms=200"), true)));
  EXPECT_EQ(peer.session().pendingRequests(), 1u);
  peer.session().goAway();
  peer.pump();
  EXPECT_EQ(peer.goAwayCode, NGHTTP2_NO_ERROR);
  EXPECT_EQ(peer.goAwayLastStream, 1u);
  peer.send(peer.headers(3, h2peer::get("/size"), true));
  EXPECT_TRUE(peer.session().wantRead());

  peer.io().run_for(500ms);
  peer.pump();
  EXPECT_EQ(peer.answers[1].status, 200);
  EXPECT_EQ(peer.answers[1].body, "waited");
  EXPECT_TRUE(peer.answers[1].ended);
  EXPECT_FALSE(peer.answers.contains(3));
  EXPECT_FALSE(peer.session().wantRead());
  EXPECT_FALSE(peer.session().wantWrite());
}

// The fields of an answer follow the one rule of both protocols: the connection's own fields
// are dropped, values are cleaned, names lower-cased, and a Date is always there.
TEST(Http2Session, AnswerFields) {
  router routes;
  routes.handle("/fields", [](request&, response& w) -> awaitable<void> {
    w.header.set("Connection", "close");
    w.header.set("Transfer-Encoding", "chunked");
    w.header.set("Content-Length", "999");
    w.header.set("X-Split", "a\r\nb");
    w.body = "abc";
    co_return;
  }, true);
  h2peer peer(std::move(routes), {});
  peer.ackSettings();
  ASSERT_TRUE(peer.send(peer.headers(1, h2peer::get("/fields"), true)));
  std::map<std::string, std::string> got(peer.answers[1].fields.begin(), peer.answers[1].fields.end());
  EXPECT_EQ(peer.answers[1].fields.size(), got.size());  // none twice
  EXPECT_EQ(got["x-split"], "a  b");
  EXPECT_EQ(got["content-length"], "3");
  EXPECT_TRUE(got["date"].ends_with(" GMT")) << got["date"];
  EXPECT_FALSE(got.contains("connection"));
  EXPECT_FALSE(got.contains("transfer-encoding"));
}
