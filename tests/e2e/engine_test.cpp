// The engine client and service discovery against real engines: Docker and the Podman API
// service, with containers of the local busybox image published in the ways that matter.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <thread>

#include "agent_process.hpp"
#include "docker.hpp"
#include "discovery.hpp"
#include "run_awaitable.hpp"
#include "test_engines.hpp"

using namespace tidewharf;
using namespace std::chrono_literals;
using tidewharf::testing::runAwaitable;
using tidewharf::testing::shell;
using tidewharf::testing::testEngine;
using tidewharf::testing::testEngines;

namespace {

const std::string repo = std::string(TW_FIXTURES) + "/../..";

std::string trimmed(std::string s) { return std::string(trimSpace(s)); }

// A TCP port that is free right now on all addresses.
std::uint16_t freePort() {
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin6_port);
}

// A global IPv4 address of a host interface that is not container plumbing; for an engine in a
// container of its own, one of that container's (inside: the command prefix that runs there).
std::string concreteHostAddress(const std::string& inside) {
  auto r = shell(inside + (inside.empty() ? "" : " ") + "ip -4 -o addr show scope global");
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string idx, dev, fam, addr;
    f >> idx >> dev >> fam >> addr;
    if (dev.starts_with("docker") || dev.starts_with("podman") || dev.starts_with("cni") ||
        dev.starts_with("veth") || dev.starts_with("br-") || dev.starts_with("virbr"))
      continue;
    return addr.substr(0, addr.find('/'));
  }
  return "";
}

class EngineTest : public ::testing::TestWithParam<testEngine> {
 protected:
  static void SetUpTestSuite() {
    auto r = shell("bash " + repo + "/scripts/engines start");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  void SetUp() override { ASSERT_EQ(GetParam().problem, ""); }

  void TearDown() override {
    if (!started_.empty()) shell(GetParam().rm() + started_ + " >/dev/null");
  }

  // Starts a busybox web server container; returns its full ID.
  std::string start(const std::string& name, const std::string& flags) {
    auto& e = GetParam();
    auto r = shell(e.run() + " --name " + name + " " + flags + " tidewharf-test-busybox busybox httpd -f -p 80 -h /");
    EXPECT_EQ(r.status, 0) << name << ": " << r.out;
    started_ += " " + name;
    // The ID is the last line (Podman may print warnings first).
    auto out = trimmed(r.out);
    return out.substr(out.rfind('\n') + 1);
  }

  std::string prefix() const {
    return "twe2e-" + std::to_string(::getpid()) + "-" + GetParam().label + "-";
  }

  // Waits (bounded) until the engine reports the wanted health for the container.
  void waitHealth(const std::string& name, const std::string& want) {
    auto& e = GetParam();
    for (int i = 0; i < 60; ++i) {
      if (e.name == "podman") shell(e.cli + " healthcheck run " + name + " >/dev/null");
      auto r = shell(e.cli + " inspect --format '{{.State.Health.Status}}' " + name);
      if (trimmed(r.out) == want) return;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << name << " never became " << want;
  }

  std::string started_;
};

}  // namespace

TEST_P(EngineTest, ServicesFromARealEngine) {
  const auto& e = GetParam();
  const std::string p = prefix();
  const bool docker = e.name == "docker";
  const std::string addr = concreteHostAddress(e.inside);
  ASSERT_FALSE(addr.empty()) << "no global host address";

  auto portAll = freePort(), portLo = freePort(), portMixedLo = freePort(), portMixed = freePort(),
       portAddr = freePort(), portAddrAll = freePort(), portUdp = freePort(), portCompose = freePort(),
       portPodCompose = freePort(), portSick = freePort();
  auto P = [](std::uint16_t v) { return std::to_string(v); };

  std::string idAll = start(p + "all", "-p " + P(portAll) + ":80 --label tidewharf.route=web --label tidewharf.team=ops "
                                           "--label com.example.other=x --health-cmd 'wget -q -O /dev/null "
                                           "http://127.0.0.1/www/index.html' --health-interval 1s");
  start(p + "lo", "-p 127.0.0.1:" + P(portLo) + ":80");
  std::string idMixed = start(p + "mixed", "-p 127.0.0.1:" + P(portMixedLo) + ":80 -p " + P(portMixed) + ":80");
  std::string idAddr = start(p + "addr", "-p " + addr + ":" + P(portAddr) + ":80 -p " + P(portAddrAll) + ":80");
  start(p + "udp", "-p " + P(portUdp) + ":81/udp");
  std::string project = "twproj" + std::to_string(::getpid()) + e.name;
  std::string idCompose =
      start(p + "compose", "-p " + P(portCompose) + ":80 --label com.docker.compose.project=" + project +
                               " --label com.docker.compose.service=web --label com.docker.compose.container-number=1");
  std::string idPodCompose = start(p + "podcompose", "-p " + P(portPodCompose) + ":80 --label com.docker.compose.project=' ' "
                                                         "--label io.podman.compose.project=" + project +
                                                         " --label io.podman.compose.service=api");
  std::string idSick = start(p + "sick", "-p " + P(portSick) + ":80 --health-cmd false --health-interval 1s --health-retries 1");
  waitHealth(p + "all", "healthy");
  waitHealth(p + "sick", "unhealthy");

  const context background = context::background();  // outlives the call that takes it by reference
  auto listed = runAwaitable([&] { return dockerContainers(background, e.sock); });
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<dockerContainer> ours;
  for (auto& c : listed->containers)
    if (cleanName(c.Names).starts_with(p)) ours.push_back(c);
  ASSERT_EQ(ours.size(), 8u);

  // Docker lists a port published on all addresses twice (0.0.0.0 and ::); Podman once,
  // without an address.
  auto wildcard = [&](std::uint16_t port) {
    return docker ? std::vector<binding>{{"0.0.0.0", port}, {"::", port}} : std::vector<binding>{{"", port}};
  };
  // Podman's list carries no health marker; its inspect answer does.
  auto health = [&](const std::string& h) { return docker ? h : std::string(); };

  auto svc = [&](std::string key, std::string name, const std::string& id, std::vector<binding> bindings,
                 std::string h, std::map<std::string, std::string> labels = {}) {
    service s;
    s.Key = std::move(key);
    s.Origin = serviceOrigin{name, id.substr(0, 12), name, e.image};
    s.PrivatePort = 80;
    s.Protocol = "tcp";
    s.Bindings = std::move(bindings);
    s.Labels = labelSet(std::move(labels));
    s.Container = containerState{};
    s.Container->State = "running";
    s.Container->Health = std::move(h);
    return s;
  };
  auto addrBindings = wildcard(portAddrAll);
  addrBindings.insert(addrBindings.begin(), binding{addr, portAddr});

  std::vector<service> want = {
      svc("compose:" + project + "/api/" + p + "podcompose:80/tcp", p + "podcompose", idPodCompose,
          wildcard(portPodCompose), ""),
      svc("compose:" + project + "/web/1:80/tcp", p + "compose", idCompose, wildcard(portCompose), ""),
      svc("container:" + p + "addr:80/tcp", p + "addr", idAddr, addrBindings, ""),
      svc("container:" + p + "all:80/tcp", p + "all", idAll, wildcard(portAll), health("healthy"),
          {{"tidewharf.route", "web"}, {"tidewharf.team", "ops"}}),
      svc("container:" + p + "mixed:80/tcp", p + "mixed", idMixed, wildcard(portMixed), ""),
      svc("container:" + p + "sick:80/tcp", p + "sick", idSick, wildcard(portSick), health("unhealthy")),
  };
  auto got = servicesFrom(ours);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Key, want[i].Key);
    EXPECT_EQ(*got[i].Origin, *want[i].Origin) << want[i].Key;
    EXPECT_EQ(got[i].PrivatePort, want[i].PrivatePort) << want[i].Key;
    EXPECT_EQ(got[i].Bindings, want[i].Bindings) << want[i].Key;
    EXPECT_EQ(got[i].Labels, want[i].Labels) << want[i].Key;
    ASSERT_TRUE(got[i].Container) << want[i].Key;
    EXPECT_EQ(got[i].Container->State, want[i].Container->State) << want[i].Key;
    EXPECT_EQ(got[i].Container->Health, want[i].Container->Health) << want[i].Key;
  }
}

TEST_P(EngineTest, RecordsAndRuntimeName) {
  const auto& e = GetParam();
  std::string id = start(prefix() + "rec", "--label tidewharf.x=1");
  auto ctx = context::background();

  auto inspect = runAwaitable([&]() -> awaitable<Result<containerInspect>> {
    containerInspect out;
    if (auto r = co_await engineGet(ctx, e.sock, "/containers/" + id + "/json", out); !r) co_return std::unexpected(r.error());
    co_return out;
  });
  ASSERT_TRUE(inspect) << inspect.error().message;
  EXPECT_EQ(inspect->State.Status, "running");
  EXPECT_FALSE(inspect->State.StartedAt.empty());
  // Without a health check Docker leaves "Health" out; Podman sends one with an empty status.
  if (e.name == "docker") EXPECT_FALSE(inspect->State.Health.has_value());
  else EXPECT_EQ(inspect->State.Health.value_or(containerHealth{}).Status, "");

  auto missing = runAwaitable([&]() -> awaitable<Result<void>> {
    containerInspect out;
    co_return co_await engineGet(ctx, e.sock, "/containers/twe2e-no-such-container/json", out);
  });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "container API /containers/twe2e-no-such-container/json returned 404 Not Found");

  // Podman computes /info and /version afresh, which can take longer than the 3-second limit
  // on a loaded machine (podman info alone takes seconds there); for Podman a time-out is
  // accepted, any other outcome is checked.
  auto get = [&](const std::string& path, auto& target) {
    return runAwaitable([&]() -> awaitable<Result<void>> { co_return co_await engineGet(ctx, e.sock, path, target); });
  };
  engineInfo info;
  auto ir = get("/info", info);
  if (ir || e.name == "docker" || ir.error().kind != errorKind::timedOut) {
    ASSERT_TRUE(ir) << ir.error().message;
    EXPECT_GT(info.NCPU, 0u);
    EXPECT_GT(info.MemTotal, 0u);
    EXPECT_FALSE(info.ServerVersion.empty());
  }
  engineVersion version;
  auto vr = get("/version", version);
  if (vr || e.name == "docker" || vr.error().kind != errorKind::timedOut) {
    ASSERT_TRUE(vr) << vr.error().message;
    EXPECT_FALSE(version.Version.empty());
    // The component list alone tells the engines apart, whatever the socket is called.
    EXPECT_EQ(runtimeName(version, "/some/engine.sock"), e.name);
  }
  EXPECT_EQ(runtimeName(engineVersion{}, e.sock), e.name);
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineTest, ::testing::ValuesIn(testEngines()),
                         [](const auto& info) { return info.param.label; });
