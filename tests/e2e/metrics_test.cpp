// The extended inventory (system=1) end to end: the built agent's "system" block and container
// blocks against real Docker, and the engine fallbacks against a scripted engine.
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <memory>

#include "agent_process.hpp"
#include "fake_engine.hpp"
#include "serving_agent.hpp"

using namespace tidewharf::testing;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// A plain-HTTP agent reading the engine at sock.
servingAgentOptions metricsAgent() { return {.hostname = "metrics.test"}; }

json::object extendedInventory(const servingAgent& a) {
  auto r = a.get("/v1/inventory?system=1");
  EXPECT_EQ(r.status, 200) << r.body << a.process->log();
  if (r.status != 200) return {};
  return json::parse(r.body).as_object();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

}  // namespace

TEST(Metrics, SystemAndContainerBlocksFromDocker) {
  if (shell("docker image inspect tidewharf-test-busybox >/dev/null 2>&1").status != 0)
    GTEST_SKIP() << "no Docker engine with the test image";
  const std::string name = "tw-e2e-metrics-" + std::to_string(::getpid());
  shell("docker rm -f " + name);
  auto [rc, out] = shell("docker run -d --name " + name +
                         " --memory 512m -p 80 tidewharf-test-busybox busybox httpd -f -p 80 -h /");
  ASSERT_EQ(rc, 0) << out;
  std::string id = trimmed(out).substr(0, 12);
  struct cleanup { std::string n; ~cleanup() { shell("docker rm -f " + n); } } guard{name};

  servingAgent a(AGENT_BINARY, "/var/run/docker.sock", metricsAgent());
  ASSERT_TRUE(a.listening) << a.process->log();
  auto doc = extendedInventory(a);
  ASSERT_TRUE(doc.contains("system"));
  const auto& sys = doc.at("system").as_object();
  struct utsname u{};
  ::uname(&u);
  EXPECT_EQ(sys.at("kernel").as_string(), u.release);
  EXPECT_EQ(sys.at("arch").as_string(), shellOutput("docker version --format '{{.Server.Arch}}'"));
  EXPECT_EQ(sys.at("runtime").as_string(), "docker");
  EXPECT_EQ(sys.at("runtime_version").as_string(), trimmed(shell("docker version --format '{{.Server.Version}}'").out));
  EXPECT_EQ(std::to_string(sys.at("cpu_count").as_int64()), trimmed(shell("nproc").out));
  for (const char* k : {"os", "uptime_seconds", "load1", "cpu_percent", "memory_total_bytes", "disk_total_bytes",
                        "containers_running", "containers_total", "images"})
    EXPECT_TRUE(sys.contains(k)) << k << " " << json::serialize(sys);
  EXPECT_FALSE(sys.contains("network_rx_bytes_per_second"));  // first call: no previous sample

  const json::object* block = nullptr;
  for (const auto& s : doc.at("services").as_array())
    if (s.as_object().at("container_id").as_string() == id) block = &s.as_object().at("container").as_object();
  ASSERT_TRUE(block) << json::serialize(doc);
  EXPECT_EQ(block->at("state").as_string(), "running");
  EXPECT_EQ(block->at("health").as_string(), "none");
  EXPECT_EQ(block->at("restart_count").as_int64(), 0);
  EXPECT_EQ(block->at("memory_limit_bytes").as_int64(), 536870912);
  EXPECT_TRUE(block->contains("started_at"));

  // Within 15 seconds the container block comes from the snapshot: the same values.
  auto again = extendedInventory(a);
  for (const auto& s : again.at("services").as_array()) {
    if (s.as_object().at("container_id").as_string() == id) {
      EXPECT_EQ(json::serialize(s.as_object().at("container")), json::serialize(*block));
    }
  }
}

TEST(Metrics, EngineWithoutVersionOnAPodmanSocket) {
  auto dir = fs::temp_directory_path() / ("tw-podman-e2e-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  {
    fakeEngine engine(dir.string());
    engine.on("/containers/json", fakeResponse::json("[]"));
    engine.on("/info", fakeResponse::json(R"({"Containers":2,"ContainersRunning":1,"Images":5,"ServerVersion":"4.9.3","DockerRootDir":"/no/such/root"})"));
    engine.on("/version", fakeResponse::text(500, "boom"));
    servingAgent a(AGENT_BINARY, engine.sock(), metricsAgent());
    ASSERT_TRUE(a.listening) << a.process->log();
    auto doc = extendedInventory(a);
    const auto& sys = doc.at("system").as_object();
    EXPECT_EQ(sys.at("runtime").as_string(), "podman");
    EXPECT_EQ(sys.at("runtime_version").as_string(), "4.9.3");
    EXPECT_EQ(sys.at("containers_running").as_int64(), 1);
    EXPECT_EQ(sys.at("containers_total").as_int64(), 2);
    EXPECT_EQ(sys.at("images").as_int64(), 5);
    EXPECT_TRUE(sys.contains("disk_total_bytes"));  // "/" after the data directory failed
    EXPECT_EQ(doc.at("services").as_array().size(), 0u);
  }
  fs::remove_all(dir);
}
