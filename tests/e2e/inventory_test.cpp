// GET /v1/inventory end to end: the built agent against real Docker and Podman (and a fake
// engine for what they cannot show), read with libcurl as the panel would.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <tuple>
#include <thread>

#include "agent_fixtures.hpp"
#include "agent_process.hpp"
#include "certificates.hpp"
#include "fake_engine.hpp"
#include "serving_agent.hpp"
#include "temp_dir.hpp"
#include "test_engines.hpp"

using namespace tidewharf;
using namespace tidewharf::testing;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

// The fixtures directory lies two levels below the root, from which the scripts are reached.
const std::string repo = std::string(TW_FIXTURES) + "/../..";
// Boost.JSON objects keep the order of insertion, so comparing this list checks the order in which
// the agent wrote the keys as well as their names.
std::vector<std::string> keysOf(const json::object& o) {
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  return keys;
}

// The pointer leads into doc and is good only as long as that document lives unchanged. A key that
// isn't there gives null, which callers assert on before using it; a document without "services"
// throws.
const json::object* findService(const json::value& doc, const std::string& key) {
  for (const auto& s : doc.at("services").as_array())
    if (s.at("key").as_string() == key) return &s.as_object();
  return nullptr;
}

std::string sha256File(const std::string& certPath) {
  auto fp = certificateFingerprint(certPath);
  return fp ? *fp : "";
}

// Runs its tests against the real engine given as the parameter. Containers made through start()
// are noted by name, and TearDown removes them through the same engine's command line, also when a
// test stops early at an ASSERT.
class InventoryEngineTest : public ::testing::TestWithParam<testEngine> {
 protected:
  // Runs once for the suite, before the first test, and so can't depend on the parameter: the
  // script is expected to bring up the engines together.
  static void SetUpTestSuite() {
    auto [status, out] = shell("bash " + repo + "/scripts/engines start");
    ASSERT_EQ(status, 0) << out;
  }
  // An engine that can't be used fails its tests instead of being skipped. A fatal failure here
  // keeps the test body from running.
  void SetUp() override { ASSERT_EQ(GetParam().problem, ""); }
  // One at a time, in reverse: Podman refuses to remove a container that another one joined
  // while that one is still there.
  void TearDown() override {
    for (auto it = names_.rbegin(); it != names_.rend(); ++it) shell(GetParam().rm() + " " + *it);
  }
  // The default command keeps a web server in the foreground on port 80, so the container stays
  // up. An ASSERT here only leaves this function; a container that failed to start isn't noted for
  // removal.
  void start(const std::string& name, const std::string& flags, const std::string& command = "busybox httpd -f -p 80 -h /") {
    auto [status, out] = shell(GetParam().run() + " --name " + name + " " + flags + " tidewharf-test-busybox " + command);
    ASSERT_EQ(status, 0) << out;
    names_.push_back(name);
  }
  std::vector<std::string> names_;
};

TEST_P(InventoryEngineTest, DocumentAsThePanelReadsIt) {
  const auto& e = GetParam();
  // The process ID in the names keeps two test processes on one engine from colliding over
  // containers.
  std::string id = std::to_string(::getpid());
  std::string web = "tw-inv-web-" + id, shop = "tw-inv-shop-" + id;
  std::uint16_t webPort = freeLoopbackPort(), shopPort = freeLoopbackPort();
  // Only one of the two labels has the agent's prefix, so the extended reply can show that the
  // other is dropped. The health check runs each second to let the wait below end early.
  start(web, "-p " + std::to_string(webPort) + ":80 --label tidewharf.route=web --label other=x "
             "--memory 512m --health-cmd true --health-interval 1s");
  // The three compose labels take the place of the container name in the service key, which
  // becomes "compose:shop/web/1:80/tcp".
  start(shop, "-p " + std::to_string(shopPort) + ":80 --label com.docker.compose.project=shop "
              "--label com.docker.compose.service=web --label com.docker.compose.container-number=1");

  servingAgent a(AGENT_BINARY, e.sock, {.tls = true});
  ASSERT_TRUE(a.listening) << a.process->log();

  // Plain request over HTTP/1.1.
  auto plain = a.get("/v1/inventory");
  ASSERT_EQ(plain.status, 200) << plain.error << plain.body << a.process->log();
  EXPECT_EQ(plain.headers["content-type"], "application/json");
  EXPECT_EQ(plain.headers["cache-control"], "no-store");
  EXPECT_EQ(plain.headers["x-tidewharf-agent-certificate-sha256"], sha256File(a.cert()));
  ASSERT_FALSE(plain.body.empty());
  EXPECT_EQ(plain.body.back(), '\n');
  auto doc = json::parse(plain.body);
  EXPECT_EQ(keysOf(doc.as_object()),
            (std::vector<std::string>{"agent_version", "hostname", "public_ip", "public_ip_source",
                                      "certificate_sha256", "addresses", "observed_at", "services"}));
  EXPECT_EQ(doc.at("agent_version").as_string(), "0.38.7");
  EXPECT_EQ(doc.at("hostname").as_string(), "agent.test");
  EXPECT_EQ(doc.at("certificate_sha256").as_string(), sha256File(a.cert()));
  std::string observed(doc.at("observed_at").as_string());
  // The form YYYY-MM-DDThh:mm:ssZ has 20 characters, so a fraction of a second or a numeric offset
  // would fail here or on the next line.
  EXPECT_EQ(observed.size(), 20u) << observed;
  EXPECT_EQ(observed.back(), 'Z');
  EXPECT_TRUE(doc.at("addresses").is_array());

  std::string webKey = "container:" + web + ":80/tcp";
  const json::object* svc = findService(doc, webKey);
  ASSERT_NE(svc, nullptr) << plain.body;
  // A plain record has neither "labels" nor "container", although this container carries a label
  // with the agent's prefix: both come only with an extended request.
  EXPECT_EQ(keysOf(*svc), (std::vector<std::string>{"key", "technical_name", "container_id", "container_name",
                                                    "image", "private_port", "protocol", "bindings"}));
  EXPECT_EQ(svc->at("technical_name").as_string(), web);
  EXPECT_EQ(svc->at("container_id").as_string().size(), 12u);
  // One match is enough, as an engine may list the same port once more for its IPv6 address.
  bool boundHere = false;
  for (const auto& b : svc->at("bindings").as_array())
    if (b.at("public_port").as_int64() == webPort) boundHere = true;
  EXPECT_TRUE(boundHere) << plain.body;
  ASSERT_NE(findService(doc, "compose:shop/web/1:80/tcp"), nullptr) << plain.body;

  // system=true is not an extended request.
  auto notExtended = json::parse(a.get("/v1/inventory?system=true").body);
  EXPECT_FALSE(notExtended.as_object().contains("system"));

  // Extended over HTTP/2; wait for the health check to pass first.
  // Podman runs health checks from systemd timers, which these hosts lack: there the check
  // stays "starting".
  const std::string wantHealth = e.name == "docker" ? "healthy" : "starting";
  json::value ext;
  httpReply last;
  // At most 30 tries, a second apart. Running out of them isn't an error by itself, so what the
  // loop waits for is checked again after it.
  for (int i = 0; i < 30; ++i) {
    httpOptions h2;
    h2.http2 = true;
    // The parameter is given twice with opposite values, and the reply is expected to be extended:
    // the first value counts.
    last = a.get("/v1/inventory?system=1&system=0", h2);
    if (last.status != 200) continue;  // a busy engine may miss the 4 s list limit once
    EXPECT_EQ(last.httpVersion, CURL_HTTP_VERSION_2_0);
    ext = json::parse(last.body);
    const json::object* s = findService(ext, webKey);
    ASSERT_NE(s, nullptr);
    const auto& block = s->at("container").as_object();
    // A loaded Podman can take more than the 3 s record limit for "/version"; ask again then.
    bool engineAnswered = ext.at("system").as_object().contains("runtime");
    // Both conditions must hold in the same reply, because the checks below read the runtime and
    // the health from this one document.
    if (engineAnswered && block.contains("health") && block.at("health").as_string() == wantHealth) break;
    std::this_thread::sleep_for(1s);
  }
  ASSERT_EQ(last.status, 200) << last.error << last.body;
  ASSERT_TRUE(ext.as_object().contains("system")) << json::serialize(ext);
  const auto& system = ext.at("system").as_object();
  EXPECT_EQ(system.at("runtime").as_string(), e.name);
  EXPECT_EQ(system.at("runtime_version").as_string(), shellOutput(e.cli + " version --format '{{.Server.Version}}'"));
  // Docker's engine names its machine as the agent must (Go's names): an independent answer.
  EXPECT_EQ(system.at("arch").as_string(), shellOutput("docker version --format '{{.Server.Arch}}'"));
  EXPECT_TRUE(system.contains("containers_running"));
  // Looked up again because the earlier pointer leads into the plain document, whose records have
  // no labels or container block.
  svc = findService(ext, webKey);
  EXPECT_EQ(svc->at("labels").as_object(), (json::object{{"tidewharf.route", "web"}}));
  const auto& container = svc->at("container").as_object();
  EXPECT_EQ(container.at("state").as_string(), "running");
  // A missing health becomes an empty string, so it fails the comparison with a readable message
  // instead of throwing.
  EXPECT_EQ(container.contains("health") ? std::string(container.at("health").as_string()) : "", wantHealth);
  // The 512m of the run command: 512 times 1048576 is 536870912.
  EXPECT_EQ(container.at("memory_limit_bytes").as_int64(), 536870912);
  EXPECT_TRUE(container.contains("restart_count"));
  EXPECT_TRUE(container.contains("started_at"));
  // Without a health check Docker's and Podman 5's inspect have no health object ("none");
  // Podman 4's has one with an empty status, which leaves the health out.
  const auto& plainContainer = findService(ext, "compose:shop/web/1:80/tcp")->at("container").as_object();
  // Asks the engine's socket directly, since the command line tools have their own inspect format
  // and could hide whether the health object is there.
  auto shopInspect = json::parse(shellOutput("curl -s --max-time 10 --unix-socket " + e.sock + " http://d/containers/" + shop + "/json"));
  const json::value* healthObject = shopInspect.at("State").as_object().if_contains("Health");
  if (!healthObject || healthObject->is_null()) {
    EXPECT_EQ(plainContainer.at("health").as_string(), "none");
  } else {
    EXPECT_EQ(healthObject->at("Status").as_string(), "");
    EXPECT_FALSE(plainContainer.contains("health")) << json::serialize(plainContainer);
  }
}

// What the engine's inspect says each container publishes, against the inventory: every port
// of a range and of consecutive flags, each binding of a shared network namespace (a --network
// container: sidecar, a Podman pod) listed once, a paused container still listed, and a memory
// limit only where one is set.
TEST_P(InventoryEngineTest, PublishedPortsAndLimitsAsTheEngineHasThem) {
  const auto& e = GetParam();
  const bool podman = e.name == "podman";
  // The prefix is in the name of each container made here and later picks this test's records out
  // of whatever else the engine runs.
  const std::string p = "tw-pub-" + std::to_string(::getpid()) + "-";
  // Sixteen consecutive host ports, addressed below by their offset from b; 0 means that no free
  // run was found. Their range also serves to recognize the test's own bindings in the reply.
  const int b = freePortRun(16);
  ASSERT_NE(b, 0);
  auto port = [&](int offset) { return std::to_string(b + offset); };
  const std::string idle = "sleep 300";
  // Offsets 0 to 3 are published on loopback only and must not be listed. Offsets 4 to 6 go to
  // 8110 to 8112 and must come out as three bindings.
  start(p + "range", "-p 127.0.0.1:" + port(0) + "-" + port(3) + ":8100-8103 -p " + port(4) + "-" + port(6) + ":8110-8112", idle);
  // Offsets 7 and 8 are neighbours on both sides (90 and 91), and 10 goes to 93. The gap at 9 and
  // 92 would show a range that was stretched too far.
  start(p + "flags", "-p " + port(7) + ":90 -p " + port(8) + ":91 -p " + port(10) + ":93 --memory 64m", idle);
  start(p + "owner", "-p " + port(11) + ":95", idle);
  // Joins the network of the owner, which must therefore be running already. It publishes nothing
  // itself, yet its inspect may show the owner's ports.
  start(p + "side", "--network container:" + p + "owner", idle);
  start(p + "paused", "-p " + port(12) + ":96", idle);
  ASSERT_EQ(shell(e.cli + " pause " + p + "paused").status, 0);
  // Counted by the engine, never listed: one that ran and one that never did.
  start(p + "exited", "", "true");
  ASSERT_EQ(shell(e.cli + " create" + e.runFlags + " --name " + p + "created tidewharf-test-busybox true").status, 0);
  // Made without start(), so it is noted by hand or TearDown would leave it behind.
  names_.push_back(p + "created");
  // Only the containers that should contribute ports; the exited and the created one matter for
  // the counters at the end.
  std::vector<std::string> names = {p + "range", p + "flags", p + "owner", p + "side", p + "paused"};
  // The pod's infra container is started by the command that starts its first member, with
  // the limits this host needs from that command's configuration (the matrix's Podman has them
  // in its own).
  tempDir conf("tw-podman-conf");
  const std::string podmanConf = e.nested() ? "" : "CONTAINERS_CONF=" + (conf / "containers.conf") + " ";
  // Removes the pod on any way out of the test, including a failed ASSERT. The members aren't in
  // names_, so removing the pod is what removes them, and as a local it goes before TearDown runs.
  struct podCleanup {
    std::string command;
    ~podCleanup() { if (!command.empty()) shell(command); }
  } removePod;
  if (podman) {
    conf.write("containers.conf",
               "[containers]\ndefault_ulimits = [\"nofile=20000:20000\", \"nproc=1024:1024\"]\n[engine]\nruntime = \"runc\"\n");
    auto created = shell(podmanConf + e.cli + " pod create --name " + p + "pod -p " + port(13) + ":80 -p " + port(14) + ":8443");
    ASSERT_EQ(created.status, 0) << created.out;
    // Set only once the pod exists; with an empty command the destructor does nothing.
    removePod.command = e.cli + " pod rm -f -t 0 " + p + "pod";
    // The two members differ only in the label on the second, so which of them the pod's ports are
    // listed under depends on that label.
    for (const auto& [member, flags] : {std::pair{p + "pm1", std::string()}, {p + "pm2", " --label tidewharf.member=two"}}) {
      auto r = shell(podmanConf + e.run() + " --pod " + p + "pod --name " + member + flags + " tidewharf-test-busybox " + idle);
      ASSERT_EQ(r.status, 0) << r.out;
      names.push_back(member);
    }
    names.push_back(shellOutput(e.cli + " pod inspect -f '{{.InfraContainerID}}' " + p + "pod").substr(0, 12));
  }

  // (private port, host address, host port) of each published TCP port, by the engine's inspect.
  using bindingSet = std::set<std::tuple<int, std::string, int>>;
  // A set, because containers that share a network namespace can report the same binding: however
  // often it is reported, it is expected once.
  bindingSet engineSays;
  for (const auto& name : names) {
    auto ports = json::parse(shellOutput(e.cli + " inspect -f '{{json .NetworkSettings.Ports}}' " + name));
    if (!ports.is_object()) continue;
    for (const auto& [key, list] : ports.as_object()) {
      std::string k(key);
      // Keys look like "8110/tcp". An exposed port that isn't published has null instead of a
      // list.
      if (!k.ends_with("/tcp") || !list.is_array()) continue;
      for (const auto& hb : list.as_array()) {
        std::string ip(hb.at("HostIp").as_string());
        if (ip.starts_with("127.")) continue;  // loopback is not for the panel
        // Podman 5's inspect names the wildcard 0.0.0.0; its own list, which the agent reads,
        // leaves it empty, as Podman 4's inspect does.
        if (podman && ip == "0.0.0.0") ip.clear();
        // stoi stops at the slash, so "8110/tcp" gives 8110. The engine writes the host port as a
        // string, which is why it is converted too.
        engineSays.emplace(std::stoi(k), ip, std::stoi(std::string(hb.at("HostPort").as_string())));
      }
    }
  }

  servingAgent a(AGENT_BINARY, e.sock, {.tls = false});
  ASSERT_TRUE(a.listening) << a.process->log();
  auto r = a.get("/v1/inventory?system=1");
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  auto doc = json::parse(r.body);
  bindingSet listed;
  std::map<int, std::string> listedUnder;  // host port -> container name
  std::map<std::string, json::object> blocks;
  // Counts bindings before the set merges them. If one were listed under two containers, the set
  // would hide it, and this number would exceed its size.
  std::size_t entries = 0;
  for (const auto& s : doc.at("services").as_array()) {
    std::string name(s.at("container_name").as_string());
    // Podman names a pod's infra container itself, so the prefix can't find it and the suffix has
    // to. Infra containers of other pods get through here and are dropped by the port range below.
    if (!name.starts_with(p) && !name.ends_with("-infra")) continue;
    blocks[name] = s.at("container").as_object();
    for (const auto& hb : s.at("bindings").as_array()) {
      int hostPort = static_cast<int>(hb.at("public_port").as_int64());
      if (hostPort < b || hostPort >= b + 16) continue;
      ++entries;
      listed.emplace(static_cast<int>(s.at("private_port").as_int64()), std::string(hb.at("bind_ip").as_string()), hostPort);
      listedUnder[hostPort] = name;
    }
  }
  EXPECT_EQ(listed, engineSays) << r.body;
  EXPECT_EQ(entries, listed.size()) << "a binding listed more than once: " << r.body;
  for (int offset : {4, 5, 6}) EXPECT_EQ(listedUnder[b + offset], p + "range");
  for (int offset : {7, 8, 10}) EXPECT_EQ(listedUnder[b + offset], p + "flags");
  EXPECT_EQ(listedUnder[b + 11], p + "owner") << "the namespace's owner, not its sidecar";
  // Having no block means that the sidecar has no record in the reply at all, not just one without
  // bindings.
  EXPECT_EQ(blocks.count(p + "side"), 0u);
  EXPECT_EQ(listedUnder[b + 12], p + "paused");
  EXPECT_EQ(blocks[p + "paused"].at("state").as_string(), "paused");
  if (podman) {
    EXPECT_EQ(listedUnder[b + 13], p + "pm2") << "the member with the panel's labels";
    EXPECT_EQ(listedUnder[b + 14], p + "pm2");
  }
  // 64 << 20 is 67108864 bytes, the 64m given at the start.
  EXPECT_EQ(blocks[p + "flags"].at("memory_limit_bytes").as_int64(), 64 << 20);
  // Without a limit of its own the container must have no such field, rather than the memory of
  // the host; its usage is still reported.
  EXPECT_FALSE(blocks[p + "owner"].contains("memory_limit_bytes")) << json::serialize(blocks[p + "owner"]);
  EXPECT_TRUE(blocks[p + "owner"].contains("memory_bytes")) << json::serialize(blocks[p + "owner"]);

  // The system block counts as the engine's "/info" does (running but not paused, every
  // container with the infra and the exited ones, every image), whether the agent read "/info"
  // or the engine's lists: compared in a quiet moment, "/info" the same before and after.
  using counters = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  auto engineCounters = [&] {
    auto info = json::parse(shellOutput("curl -s --max-time 30 --unix-socket " + e.sock + " http://d/info"));
    return counters{info.at("ContainersRunning").as_int64(), info.at("Containers").as_int64(), info.at("Images").as_int64()};
  };
  std::optional<counters> agentSays, before, after;
  // Other work on the engine may change its counters meanwhile. The agent's answer is kept from
  // the first attempt in which the readings on both sides agree, with three attempts at most; if
  // none agrees, the ASSERT below ends the test.
  for (int attempt = 0; attempt < 3 && !(before && before == after); ++attempt) {
    before = engineCounters();
    auto counted = a.get("/v1/inventory?system=1");
    ASSERT_EQ(counted.status, 200) << counted.error << counted.body;
    auto countedDoc = json::parse(counted.body);
    const auto& system = countedDoc.at("system");
    agentSays = counters{system.at("containers_running").as_int64(), system.at("containers_total").as_int64(),
                         system.at("images").as_int64()};
    after = engineCounters();
  }
  ASSERT_EQ(before, after) << "the engine's counters kept changing";
  EXPECT_EQ(agentSays, before);
  // The three are in the total and not among the running, so the total must exceed the running
  // count by at least 3, whatever else is on the engine.
  EXPECT_GE(std::get<1>(*before), std::get<0>(*before) + 3) << "paused, exited and created are counted, not running";
}

// Gives both tests above one run for each usable or unusable engine in the list, with its label as
// the suffix of the test name. GoogleTest needs these labels to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Engines, InventoryEngineTest, ::testing::ValuesIn(testEngines()),
                         [](const auto& info) { return info.param.label; });

TEST(Inventory, TrimmingWithoutTlsAndWithSystemInfoDisabled) {
  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json(R"J([{"Id":"0123456789abcdef","Names":["/web"],"Image":"img",
    "Labels":{"tidewharf.a":"1"},"State":"running","Status":"Up 1 minute (healthy)",
    "Ports":[{"IP":"0.0.0.0","PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]}])J"));
  servingAgent a(AGENT_BINARY, engine.sock(), {.env = {{"TIDEWHARF_DOCKER_SYSTEM_INFO", "false"}}});
  ASSERT_TRUE(a.listening) << a.process->log();

  // Extended on purpose: with system information disabled the labels still come, but neither the
  // "container" block nor the "system" block does, as the exact text below shows.
  auto r = a.get("/v1/inventory?system=1");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.count("x-tidewharf-agent-certificate-sha256"), 0u);
  // Compares the whole text, so key order, spacing and the final newline count. The values that
  // depend on the host or the time are taken from the reply itself, which leaves them unchecked
  // here. The 16-character ID comes out cut to 12.
  EXPECT_EQ(r.body,
            R"({"agent_version":"0.38.7","hostname":"agent.test","public_ip":")" +
                std::string(json::parse(r.body).at("public_ip").as_string()) + R"(","public_ip_source":")" +
                std::string(json::parse(r.body).at("public_ip_source").as_string()) +
                R"(","certificate_sha256":"","addresses":)" +
                json::serialize(json::parse(r.body).at("addresses")) + R"(,"observed_at":")" +
                std::string(json::parse(r.body).at("observed_at").as_string()) +
                R"(","services":[{"key":"container:web:80/tcp","technical_name":"web","container_id":"0123456789ab","container_name":"web","image":"img","private_port":80,"protocol":"tcp","bindings":[{"bind_ip":"0.0.0.0","public_port":8080}],"labels":{"tidewharf.a":"1"}}]})"
                "\n");
  EXPECT_EQ(engine.requests("/info"), 0u) << "system information is disabled";
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size())) << "written whole";
  EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
}

// One container publishing many ports with long labels full of "<" (each written as six bytes)
// makes a document of tens of megabytes: it is sent as it is written, the same document.
TEST(Inventory, HugeDocumentIsStreamed) {
  std::string labels, wantLabels;
  for (int i = 0; i < 32; ++i) {
    // "tidewharf.l" is 11 characters, the number 3, the dot 1 and the filler 49, together 64.
    // Starting at 100 keeps the number at three digits for the 32 labels.
    std::string key = "tidewharf.l" + std::to_string(100 + i) + "." + std::string(49, 'k');  // 64 bytes, the most kept
    labels += (i ? "," : "") + std::string("\"") + key + "\":\"" + std::string(512, '<') + "\"";
    wantLabels += (i ? "," : "") + std::string("\"") + key + "\":\"";
    // The agent writes "<" as an escape of six characters, so the 512 in a value become 3072 in
    // the reply.
    for (int j = 0; j < 512; ++j) wantLabels += "\\u003c";
    wantLabels += "\"";
  }
  std::string ports;
  // Each port becomes a service record of its own with the full labels in it. That is how an
  // engine answer of some tens of kilobytes grows into a huge document.
  const int count = 300;
  for (int i = 0; i < count; ++i)
    ports += (i ? "," : "") + std::string(R"({"IP":"0.0.0.0","PrivatePort":)") + std::to_string(1000 + i) +
             R"(,"PublicPort":)" + std::to_string(20000 + i) + R"(,"Type":"tcp"})";
  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json(R"([{"Id":"0123456789abcdef","Names":["/bloat"],"Image":"img","Labels":{)" +
                                                         labels + R"(},"State":"running","Status":"Up","Ports":[)" + ports + "]}]"));
  servingAgent a(AGENT_BINARY, engine.sock(), {.tls = true});
  ASSERT_TRUE(a.listening) << a.process->log();

  // Builds the record expected for port i. Its container block holds nothing but the state, since
  // the fake engine has no inspect or statistics to give.
  auto serviceText = [&](int i) {
    return R"({"key":"container:bloat:)" + std::to_string(1000 + i) + R"(/tcp","technical_name":"bloat","container_id":"0123456789ab",)"
           R"("container_name":"bloat","image":"img","private_port":)" + std::to_string(1000 + i) +
           R"(,"protocol":"tcp","bindings":[{"bind_ip":"0.0.0.0","public_port":)" + std::to_string(20000 + i) +
           "}],\"labels\":{" + wantLabels + R"(},"container":{"state":"running"}})";
  };
  std::string services = "[";
  for (int i = 0; i < count; ++i) services += (i ? "," : "") + serviceText(i);
  services += "]";

  // The same request over HTTP/1.1 and then HTTP/2, as the two mark the end of a body of unknown
  // length differently.
  for (bool h2 : {false, true}) {
    httpOptions o;
    o.http2 = h2;
    auto r = a.get("/v1/inventory?system=1", o);
    ASSERT_EQ(r.status, 200) << r.error << a.process->log();
    EXPECT_EQ(r.httpVersion, h2 ? CURL_HTTP_VERSION_2_0 : CURL_HTTP_VERSION_1_1);
    EXPECT_EQ(r.headers.count("content-length"), 0u) << "sent as written";
    // Chunked coding exists only in HTTP/1.1; HTTP/2 has frames of its own for this.
    if (!h2) {
      EXPECT_EQ(r.headers["transfer-encoding"], "chunked");
    }
    EXPECT_EQ(r.headers["content-type"], "application/json");
    // The escapes alone make 32 times 3072 = 98304 bytes a record, or 29,491,200 for 300 records.
    // The label names with their quotes add about 670,000, which takes the body past the bound.
    EXPECT_GT(r.body.size(), 30'000'000u);
    auto at = r.body.find(R"(,"services":)");
    ASSERT_NE(at, std::string::npos);
    // The 12 is the length of the searched text, so the comparison starts at the opening bracket.
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of text.
    EXPECT_TRUE(r.body.compare(at + 12, services.size(), services) == 0) << "the services as a whole document has them";
    EXPECT_TRUE(r.body.compare(at + 12 + services.size(), 10, R"(,"system":)") == 0);
    // One brace closes the system block and the other the document, so the stream wasn't cut
    // short.
    EXPECT_TRUE(r.body.ends_with("}}\n"));
    auto doc = json::parse(r.body);
    EXPECT_EQ(doc.at("services").as_array().size(), static_cast<std::size_t>(count));
  }
}

// Text that is not UTF-8 in the engine's answer is read as U+FFFD, byte by byte, not refused.
TEST(Inventory, InvalidUtf8FromTheEngine) {
  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json("[{\"Id\":\"0123456789abcdef\",\"Names\":[\"/web\xFF\"],"
    "\"Image\":\"img\xC3\",\"Labels\":{\"tidewharf.a\xFE\":\"x\xE2\x82\",\"tidewharf.b\":\"\xE2\x82\xAC\"},"
    "\"State\":\"Running\xC0\xAF\",\"Status\":\"Up 1 minute (healthy)\xF5\","
    "\"Ports\":[{\"IP\":\"0.0.0.0\",\"PrivatePort\":80,\"PublicPort\":8080,\"Type\":\"tcp\"}]}]"));
  servingAgent a(AGENT_BINARY, engine.sock());
  ASSERT_TRUE(a.listening) << a.process->log();

  auto r = a.get("/v1/inventory?system=1");
  ASSERT_EQ(r.status, 200) << r.body;
  // U+FFFD in UTF-8. A sequence cut short after two bytes must give two of these, as must the
  // overlong pair in the state, while the valid three-byte character in the second label must stay
  // as it is.
  const std::string fffd = "\xEF\xBF\xBD";
  auto at = r.body.find(R"("services":)");
  ASSERT_NE(at, std::string::npos) << r.body;
  auto doc = json::parse(r.body);
  const auto& svc = doc.at("services").at(0).as_object();
  // The record as written: the engine's bad bytes are U+FFFD characters, nothing else changed.
  std::string expect = R"({"key":"container:web)" + fffd + R"(:80/tcp","technical_name":"web","container_id":"0123456789ab","container_name":"web)" + fffd +
                       R"(","image":"img)" + fffd + R"(","private_port":80,"protocol":"tcp","bindings":[{"bind_ip":"0.0.0.0","public_port":8080}],)" +
                       R"("labels":{"tidewharf.a)" + fffd + R"(":"x)" + fffd + fffd + R"(","tidewharf.b":")" + "\xE2\x82\xAC" + R"("},)" +
                       R"("container":{"state":"running)" + fffd + fffd + R"(","health":"healthy")";
  // The searched text has 11 characters and the bracket after it is skipped too, which makes 12.
  // Only the start of the record is compared. The state comes out in lower case, and the health is
  // still found in the status text although a bad byte follows it.
  EXPECT_EQ(r.body.substr(at + 12, expect.size()), expect) << r.body;
  EXPECT_EQ(svc.at("container").at("state").as_string(), "running" + fffd + fffd);
}

// What one request costs the engine: one list call (once the agent has learnt which engine
// answers); an extended request on a snapshot miss adds each container's inspect and statistics
// and, for the system block, Docker's "/info" or Podman's image list (its "/info" only once);
// on a hit only the system block's calls. "/version" never: every answer names the engine.
TEST(Inventory, EngineCallsPerRequest) {
  // The target Podman is asked for by a plain request: running and paused containers only. The
  // fake engine is given the encoded query as the agent sends it.
  const std::string libpodTarget =
      "/v4.0.0/libpod/containers/json?all=true&filters=%7B%22status%22%3A%5B%22running%22%2C%22paused%22%5D%7D";
  // The Server header is the only thing that tells the two engines apart here, as both rounds have
  // the same targets with the same bodies.
  for (const std::string server : {"Docker/20.10.24+dfsg1 (linux)", "Libpod/4.3.1 (linux)"}) {
    const bool podman = server.starts_with("Libpod");
    fakeEngine engine;
    auto answer = [&](std::string body) { return fakeResponse::json(std::move(body)).withHeader("Server", server); };
    engine.on("/containers/json?all=0", answer(R"([{"Id":"aaaaaaaaaaaa","Names":["/a"],"Ports":[{"PrivatePort":80,"PublicPort":8080,"Type":"tcp"}]},)"
                                               R"({"Id":"bbbbbbbbbbbb","Names":["/b"],"Ports":[{"PrivatePort":80,"PublicPort":8081,"Type":"tcp"}]}])"));
    // The first port entry has a range of 2 and stands for 80 to 8080 and 81 to 8081; with the
    // other container that makes three services, against two from the compatible list. The array
    // stays open so that the list for the counters can add the exited container.
    const std::string own = R"([{"Id":"aaaaaaaaaaaa","Names":["a"],"State":"running","Ports":[{"container_port":80,"host_port":8080,"range":2,"protocol":"tcp"}]},)"
                            R"({"Id":"bbbbbbbbbbbb","Names":["b"],"State":"running","Ports":[{"container_port":80,"host_port":8082,"range":1,"protocol":"tcp"}]})";
    engine.on(libpodTarget, answer(own + "]"));
    engine.on("/v4.0.0/libpod/containers/json?all=true", answer(own + R"(,{"Id":"cccccccccccc","Names":["c"],"State":"exited"}])"));
    engine.on("/v4.0.0/libpod/images/json?all=true", answer(R"([{"Id":"i1"},{"Id":"i2"},{"Id":"i3"}])"));
    // Five containers and four images here, three and three in Podman's lists: the numbers in the
    // system block thus show which source the agent used.
    engine.on("/info", answer(R"({"Containers":5,"ContainersRunning":2,"Images":4,"CgroupVersion":"2"})"));
    // A version that appears nowhere else, so it would be noticed if the agent took it from here
    // instead of from the Server header.
    engine.on("/version", answer(R"({"Version":"9.9.9"})"));
    for (const std::string id : {"aaaaaaaaaaaa", "bbbbbbbbbbbb"}) {
      engine.on("/containers/" + id + "/json", answer(R"({"State":{"Status":"running"},"HostConfig":{"Memory":0}})"));
      // The statistics give a limit although the inspect has 0 for the container's own. The agent
      // must go by the inspect and leave the limit out.
      engine.on("/containers/" + id + "/stats", answer(R"({"cpu_stats":{"cpu_usage":{"total_usage":5}},"memory_stats":{"usage":1048576,"limit":25275936768}})"));
    }
    servingAgent a(AGENT_BINARY, engine.sock());
    ASSERT_TRUE(a.listening) << a.process->log();
    auto counts = [&] {
      std::vector<std::size_t> n;
      for (const char* t : {"/containers/json?all=0", "/v4.0.0/libpod/containers/json", "/info", "/v4.0.0/libpod/images/json", "/version"})
        n.push_back(engine.requests(t));
      n.push_back(engine.totalRequests());
      return n;
    };
    using calls = std::vector<std::size_t>;  // compatible list, Podman's lists, /info, images, /version, all

    auto r = a.get("/v1/inventory");
    ASSERT_EQ(r.status, 200) << r.body;
    // With Podman the first request costs two calls: the compatible list shows by its header which
    // engine answers, and Podman's own list is then read for the result. Docker needs the first
    // only.
    EXPECT_EQ(counts(), podman ? calls({1, 1, 0, 0, 0, 2}) : calls({1, 0, 0, 0, 0, 1})) << server;
    EXPECT_EQ(json::parse(r.body).at("services").as_array().size(), podman ? 3u : 2u) << r.body;

    r = a.get("/v1/inventory?system=1");
    ASSERT_EQ(r.status, 200) << r.body;
    // Podman: 2 calls so far, then its list, "/info" and the images, then inspect and statistics
    // for two containers, 2 + 3 + 4 = 9. Docker: 1 so far, then the list and "/info", then the
    // same four, 1 + 2 + 4 = 7.
    EXPECT_EQ(counts(), podman ? calls({1, 2, 1, 1, 0, 2 + 3 + 4}) : calls({2, 0, 1, 0, 0, 1 + 2 + 4})) << server;
    auto extended = json::parse(r.body);
    EXPECT_EQ(extended.at("services").as_array().size(), podman ? 3u : 2u) << r.body;
    for (const auto& s : extended.at("services").as_array()) {
      const auto& block = s.at("container").as_object();
      EXPECT_EQ(block.at("memory_bytes").as_int64(), 1048576) << r.body;
      EXPECT_FALSE(block.contains("memory_limit_bytes")) << "no limit of its own: " << r.body;
    }
    const auto& system = extended.at("system").as_object();
    EXPECT_EQ(system.at("runtime").as_string(), podman ? "podman" : "docker") << r.body;
    EXPECT_EQ(system.at("runtime_version").as_string(), podman ? "4.3.1" : "20.10.24+dfsg1") << r.body;
    // Podman's 3 includes the exited container, which only the list without a status filter has.
    EXPECT_EQ(system.at("containers_total").as_int64(), podman ? 3 : 5) << r.body;
    EXPECT_EQ(system.at("containers_running").as_int64(), 2) << r.body;
    EXPECT_EQ(system.at("images").as_int64(), podman ? 3 : 4) << r.body;

    r = a.get("/v1/inventory?system=1");  // within the snapshot's 15 s
    ASSERT_EQ(r.status, 200) << r.body;
    // The four calls for the containers don't come again. Podman adds its list and the images,
    // Docker its list and "/info", so the totals grow by 2, to 11 and 9.
    EXPECT_EQ(counts(), podman ? calls({1, 3, 1, 2, 0, 2 + 3 + 4 + 2}) : calls({3, 0, 2, 0, 0, 1 + 2 + 4 + 2})) << server;
  }
}

TEST(Inventory, RefusalsAndEngineFailures) {
  fakeEngine engine;
  // The spaces and the newline around the word test the trimming: the reply below has the engine's
  // message without them.
  engine.on("/containers/json?all=0", fakeResponse::text(500, "  boom \n"));
  servingAgent a(AGENT_BINARY, engine.sock());
  ASSERT_TRUE(a.listening) << a.process->log();

  httpOptions post;
  post.method = "POST";
  post.headers = {"X-None: 1"};
  auto r = a.get("/v1/inventory", post);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.body, "method not allowed\n");
  httpOptions head;
  head.method = "HEAD";
  EXPECT_EQ(a.get("/v1/inventory", head).status, 405);

  httpOptions wrong;
  // The right token with one character more, so a comparison that stops at the token's length
  // would let it in.
  wrong.headers = {"Authorization: Bearer " + testToken + "x"};
  r = a.get("/v1/inventory", wrong);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["www-authenticate"], "Bearer");
  EXPECT_EQ(r.body, "unauthorized\n");

  r = a.get("/v1/inventory");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "docker API returned 500 Internal Server Error: boom\n");
  EXPECT_EQ(r.headers.count("cache-control"), 0u);
  EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(engine.requests("/info"), 0u) << "a failed list makes no other engine request";

  // Odd queries and headers are no reason to fail.
  for (const char* q : {"?system=%zz", "?;;&&==", "?system=1%", "?system"}) {
    // 502 is the answer of the failing engine, so the request got past the parsing of its query. A
    // rejected query would have another status.
    auto odd = a.get(std::string("/v1/inventory") + q);
    EXPECT_EQ(odd.status, 502) << q;
  }
  httpOptions huge;
  // A token of 10,000 characters must be turned down as a wrong one, not break the reading of the
  // headers.
  huge.headers = {"Authorization: Bearer " + std::string(10000, 'a')};
  EXPECT_EQ(a.get("/v1/inventory", huge).status, 401);
  httpOptions lower;
  lower.headers = {"authorization: Bearer " + testToken};
  EXPECT_EQ(a.get("/v1/inventory", lower).status, 502) << "header names match in any case";
}

TEST(Inventory, TwoSlotsAndCancellation) {
  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json("[]").withDelay(1500ms));
  servingAgent a(AGENT_BINARY, engine.sock());
  ASSERT_TRUE(a.listening) << a.process->log();

  std::vector<std::future<httpReply>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return a.get("/v1/inventory"); }));
    // The requests start 200 ms apart, the last at about 400 ms, while the first two wait out the
    // engine's 1.5 s. The third therefore finds both slots taken.
    std::this_thread::sleep_for(200ms);
  }
  std::vector<long> statuses;
  httpReply busy;
  for (auto& f : replies) {
    auto r = f.get();
    statuses.push_back(r.status);
    if (r.status == 503) busy = r;
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<long>{200, 200, 503}));
  EXPECT_EQ(busy.headers["retry-after"], "1");
  EXPECT_EQ(busy.body, "inventory busy\n");

  // Two clients that give up while the engine hangs must not keep their slots.
  engine.on("/containers/json?all=0", fakeResponse::hanging());
  for (int i = 0; i < 2; ++i) {
    httpOptions quick;
    quick.timeout = 300ms;
    // quick is copied, as it ends with this pass of the loop while the thread may still be
    // starting.
    replies.push_back(std::async(std::launch::async, [&, quick] {
      httpOptions o = quick;
      o.headers = {"Authorization: Bearer " + testToken};
      return a.get("/v1/inventory", o);
    }));
  }
  // The first three futures have been read already, and a second get() on them would be an error,
  // so only the last two are taken. Status 0 means that the client gave up without a reply.
  for (auto it = replies.end() - 2; it != replies.end(); ++it) EXPECT_EQ(it->get().status, 0);
  // Leaves the agent time to notice the closed connections and free the slots before the next
  // requests.
  std::this_thread::sleep_for(300ms);
  engine.on("/containers/json?all=0", fakeResponse::json("null"));
  auto first = std::async(std::launch::async, [&] { return a.get("/v1/inventory"); });
  // Both must run at the same time: one request alone would succeed with a single slot free, but
  // the second would get 503 if a slot were still held. The engine's null is read as an empty
  // list.
  auto second = std::async(std::launch::async, [&] { return a.get("/v1/inventory"); });
  auto r1 = first.get();
  auto r2 = second.get();
  EXPECT_EQ(r1.status, 200) << r1.body;
  EXPECT_EQ(r2.status, 200) << r2.body;
  EXPECT_NE(r1.body.find(R"("services":[])"), std::string::npos) << r1.body;
}

// A local echo service stands in for the public lookup.
TEST(Inventory, PublicLookupThroughTheConfiguredUrl) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays 0, so the system picks a free one; it is read back after the bind and goes into
  // the agent's configuration.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::listen(listener, 8);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::atomic<int> lookups{0};
  std::thread echo([&] {
    for (;;) {
      int c = ::accept(listener, nullptr, nullptr);
      // accept fails once the listener is shut down, which is how the thread ends.
      if (c < 0) return;
      char buf[2048];
      (void)::read(c, buf, sizeof buf);
      ++lookups;
      // The address has 11 characters and the newline makes it 12, the stated length.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 12\r\nConnection: close\r\n\r\n203.0.113.9\n";
      (void)::write(c, answer.data(), answer.size());
      ::close(c);
    }
  });
  // Ends the echo thread on any way out of the test, since destroying a std::thread that wasn't
  // joined ends the program. The shutdown comes first because it wakes a blocked accept on Linux,
  // which a close alone need not do. The agent is declared later and so is gone before the service
  // stops.
  struct stopEcho {
    int fd;
    std::thread& t;
    ~stopEcho() {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
      t.join();
    }
  } stop{listener, echo};

  fakeEngine engine;
  engine.on("/containers/json?all=0", fakeResponse::json("[]"));
  servingAgent a(AGENT_BINARY, engine.sock(),
                 {.env = {{"TIDEWHARF_DOCKER_PUBLIC_IP_URL",
                           "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/ip"}}});
  ASSERT_TRUE(a.listening) << a.process->log();
  auto first = a.get("/v1/inventory");
  ASSERT_EQ(first.status, 200) << first.error << first.body << a.process->log();
  auto doc = json::parse(first.body);
  auto again = json::parse(a.get("/v1/inventory").body);

  // Two inventory requests have been made by now, and the second must have used the result of the
  // first lookup.
  EXPECT_EQ(lookups.load(), 1) << "the answer is cached";
  bool found = false;
  for (const auto& entry : doc.at("addresses").as_array()) {
    if (entry.at("ip").as_string() != "203.0.113.9") continue;
    found = true;
    EXPECT_EQ(entry.at("source").as_string(), "public_api");
    EXPECT_EQ(entry.at("scope").as_string(), "public");
    // The address was learnt from outside and belongs to no network interface of this host as far
    // as the agent knows.
    EXPECT_FALSE(entry.as_object().contains("interface"));
  }
  EXPECT_TRUE(found) << json::serialize(doc);
  std::string source(doc.at("public_ip_source").as_string());
  // A host may have another source that the agent prefers for its public address, so the value is
  // checked only when the lookup supplied it. In either case some source must have been found.
  if (source == "public_api") {
    EXPECT_EQ(doc.at("public_ip").as_string(), "203.0.113.9");
  }
  EXPECT_NE(source, "unavailable");
  EXPECT_EQ(doc.at("addresses"), again.at("addresses"));
}

}  // namespace
