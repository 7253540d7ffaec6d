// Container state: the pure formulas, the snapshot cache and single flight against a scripted
// engine, and inspect/stats of real containers under Docker.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <thread>

#include "container_probe.hpp"
#include "containers.hpp"
#include "agent_process.hpp"
#include "fake_engine.hpp"
#include "run_awaitable.hpp"

using namespace tidewharf;
using tidewharf::testing::shellOutput;
using tidewharf::testing::fakeEngine;
using tidewharf::testing::fakeResponse;
using tidewharf::testing::runAwaitable;
using namespace std::chrono_literals;

namespace {

// The ID serves as both the service key and the container ID, so two calls with the same ID
// describe two services of one container. State and health stand for what the container list
// reported, and enrich or a snapshot may overwrite them.
service svc(const std::string& id, std::string state = "running", std::string health = "") {
  service s;
  s.Key = id;
  s.Origin = serviceOrigin{"", id, "", ""};
  containerState c;
  c.State = std::move(state);
  c.Health = std::move(health);
  s.Container = c;
  return s;
}

// With the defaults the previous pair stays zero, as in a one-shot answer, and a percentage then
// needs an earlier sample held by the collector.
containerStats stats(std::uint64_t total, std::uint64_t system, std::uint32_t cpus = 0, std::uint64_t preTotal = 0,
                     std::uint64_t preSystem = 0) {
  containerStats s;
  s.CPUStats.CPUUsage.TotalUsage = total;
  s.CPUStats.SystemCPUUsage = system;
  s.CPUStats.OnlineCPUs = cpus;
  s.PreCPUStats.CPUUsage.TotalUsage = preTotal;
  s.PreCPUStats.SystemCPUUsage = preSystem;
  return s;
}

// memory: the limit set on the container ("HostConfig" "Memory"), 0 for none.
std::string inspectJson(const std::string& status, const std::string& health, int restarts = 0,
                        std::uint64_t memory = 0) {
  // "absent" leaves the key out and "null" writes a JSON null. Any other text, even an empty one,
  // becomes a status object. The comma leads because the piece follows StartedAt.
  std::string h = health == "absent" ? "" : health == "null" ? ",\"Health\":null" : ",\"Health\":{\"Status\":\"" + health + "\"}";
  return "{\"RestartCount\":" + std::to_string(restarts) + ",\"State\":{\"Status\":\"" + status +
         "\",\"StartedAt\":\"2026-12-15T10:00:00.123456789Z\"" + h + "},\"HostConfig\":{\"Memory\":" +
         std::to_string(memory) + "}}";
}

// The limit and the extra members are pasted in as raw JSON. The limit is text so that cases can
// write large values digit by digit. The previous CPU block is empty, so a container's first
// answer gives no percentage.
std::string statsJson(std::uint64_t total, std::uint64_t system, std::uint64_t usage, std::string limit,
                      std::string extra = "") {
  return "{\"cpu_stats\":{\"cpu_usage\":{\"total_usage\":" + std::to_string(total) + "},\"system_cpu_usage\":" +
         std::to_string(system) + ",\"online_cpus\":2},\"precpu_stats\":{},\"memory_stats\":{\"usage\":" +
         std::to_string(usage) + ",\"limit\":" + limit + ",\"stats\":{" + extra + "}}}";
}

// A clock the test steps by hand.
struct manualClock {
  // Shared, so that copies of the clock and the functions handed out by fn() all see the same
  // time.
  std::shared_ptr<steadyClock::time_point> t = std::make_shared<steadyClock::time_point>(steadyClock::now());
  containerCollector::clockFn fn() const {
    // The function holds its own reference to the time, so it stays valid even if the clock object
    // goes first.
    return [t = t] { return *t; };
  }
  // May be const because only the time pointed to changes, not the pointer.
  void advance(steadyClock::duration d) const { *t += d; }
};

// Both the socket and the test image are needed. If the image command fails it prints nothing to
// standard output, and the tests are skipped rather than failed.
bool dockerAvailable() {
  return std::filesystem::exists("/var/run/docker.sock") &&
         !shellOutput("docker image inspect tidewharf-test-busybox --format '{{.Id}}' 2>/dev/null").empty();
}

}  // namespace

// ---- formulas ----

TEST(ContainerFormulas, CPUPercent) {
  // The rows run in order against one collector, which keeps the last sample per ID. The figure is
  // CPU growth over system growth, times CPUs, times 100: from 100/1000 to 150/2000 on two CPUs is
  // 50 / 1000 x 2 x 100 = 10. A rejected sample is still stored: 2.5 comes from 25 of 1000 since
  // the pair 100/3000, which itself gave no figure.
  struct Step { const char* id; containerStats s; std::optional<double> want; const char* why; } steps[] = {
      {"a", stats(100, 1000, 2), std::nullopt, "first sample, engine's previous all zero"},
      {"a", stats(150, 2000, 2), 10.0, "50 of 1000 on two CPUs"},
      {"a", stats(150, 2000, 2), std::nullopt, "system time did not advance"},
      {"a", stats(100, 3000, 2), std::nullopt, "counter went down (restart)"},
      {"a", stats(125, 4000, 0), 2.5, "after the restart; 0 CPUs count as 1"},
      {"b", stats(300, 2000, 4, 100, 1000), 80.0, "engine's previous pair when we have none"},
      {"b", stats(300, 3000, 4, 200, 2500), 0.0, "our sample wins over the engine's"},
      {"c", stats(1, 3, 1, 0, 0), std::nullopt, "engine's previous system time 0 is no sample"},
      {"c", stats(2, 6, 1), 33.3, "rounded to one place"},
      {"d", stats(UINT64_MAX, UINT64_MAX, 1, 0, 1), 100.0, "huge counters stay finite"},
  };
  containerCollector c;
  // Exact comparison of doubles works because the figures are rounded to one decimal place.
  for (const auto& s : steps) EXPECT_EQ(c.cpuPercent(s.id, s.s), s.want) << s.why;
  // The stored sample is the raw pair from the last row for "a", not a sum over the rows.
  auto last = containerCollectorProbe::lastSample(c, "a");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->total, 125u);
  EXPECT_EQ(last->system, 4000u);
}

TEST(ContainerFormulas, CPUPercentWhenTheSystemCounterIsNotTheHostTotal) {
  // Times and counters are in nanoseconds. The base time is far from 0 because a read time of 0
  // means the engine gave none.
  constexpr std::int64_t s = 1'000'000'000, t0 = 1'797'000'000 * s;
  // A sample is CPU time, system counter and read time. The counter is compared with elapsed time
  // x CPUs. In the first row 40 s equals 20 s x 2, so the engine's rule applies: 5 / 40 x 2 x 100
  // = 25. In the first busy-time row 1.8 s is far below 40 s, so the figure is 10 s of CPU over 20
  // s elapsed, which is 50.
  struct Case { cpuSampleKey prev, cur; std::uint32_t cpus; std::optional<double> want; const char* why; } cases[] = {
      // Docker, Podman on cgroup v2: the counter grows by elapsed x CPUs; the figure is unchanged.
      {{0, 0, t0}, {5 * s, 40 * s, t0 + 20 * s}, 2, 25.0, "host total over 20 s on two CPUs"},
      {{0, 0, t0}, {5 * s, 37 * s, t0 + 20 * s}, 2, 27.0, "at 92.5% of the host total: still the host's"},
      {{0, 0, 0}, {5 * s, 1 * s, t0 + 20 * s}, 2, 1000.0, "no engine time for one sample: the engine's rule"},
      {{0, 0, t0}, {s / 2, s / 20, t0 + s / 2}, 2, 2000.0, "less than a second apart: the engine's rule"},
      // Podman on cgroup v1: the root cgroup's busy time.
      {{0, 0, t0}, {10 * s, 18 * s / 10, t0 + 20 * s}, 2, 50.0, "busy time 0.9 s/s: CPU time over elapsed time"},
      {{0, 0, t0}, {25 * s, 29 * s, t0 + 20 * s}, 2, 125.0, "72% busy: still not the host total"},
      {{0, 0, t0}, {10 * s, 35 * s, t0 + 20 * s}, 2, 50.0, "87.5% busy: still not the host total"},
      {{0, 0, t0}, {0, 1 * s, t0 + 20 * s}, 4, 0.0, "idle container"},
      {{7, 10, t0}, {7, 10, t0 + 20 * s}, 2, std::nullopt, "the counter did not move"},
      {{9, 10, t0}, {7, 20, t0 + 20 * s}, 2, std::nullopt, "container restarted"},
  };
  for (const auto& c : cases) EXPECT_EQ(cpuPercentBetween(c.prev, c.cur, c.cpus), c.want) << c.why;

  // Through the collector: our sample carries the engine's "read", the engine's pair "preread".
  containerCollector col;
  // CPU time grows by 10 s and the counter by 1 s, with the read times 20 s apart. The engine's
  // rule would give 2000; time over elapsed gives 50.
  containerStats a = stats(10 * s, 1 * s, 2), b = stats(20 * s, 2 * s, 2);
  a.Read = "2026-12-15T23:19:14.5Z";
  b.Read = "2026-12-15T23:19:34.5Z";
  EXPECT_EQ(col.cpuPercent("p", a), std::nullopt);
  EXPECT_EQ(col.cpuPercent("p", b), 50.0);
  // This one answer carries both samples, so an ID not seen before gets a figure at once. The
  // times have a UTC offset, which must be parsed without disturbing the 20 s between them.
  containerStats pre = stats(20 * s, 2 * s, 2, 10 * s, 1 * s);
  pre.Read = "2026-12-15T23:19:34.5+01:00";
  pre.PreRead = "2026-12-15T23:19:14.5+01:00";
  EXPECT_EQ(col.cpuPercent("q", pre), 50.0);
  // The year-one time stands for "no previous read". A new ID is used because "q" now has a stored
  // sample, which would win over the engine's pair.
  pre.PreRead = "0001-01-01T00:00:00Z";
  EXPECT_EQ(col.cpuPercent("r", pre), 2000.0) << "no usable time: the engine's rule";
}

// The keys are tried in the order inactive_file, total_inactive_file, cache, and the first one
// below the usage is subtracted. With 100 MiB in use, an inactive_file of 200 MiB is passed over
// and a cache of 40 MiB leaves 60. Subtracting a value above the usage would wrap the unsigned
// result around to a huge number.
TEST(ContainerFormulas, MemoryWithoutCache) {
  const std::uint64_t MiB = 1 << 20;
  struct Case { std::map<std::string, std::uint64_t> stats; std::uint64_t want; const char* why; } cases[] = {
      {{{"inactive_file", 30 * MiB}, {"total_inactive_file", 10 * MiB}, {"cache", 5 * MiB}}, 70 * MiB, "inactive_file"},
      {{{"total_inactive_file", 10 * MiB}, {"cache", 5 * MiB}}, 90 * MiB, "total_inactive_file"},
      {{{"inactive_file", 100 * MiB}, {"total_inactive_file", 10 * MiB}}, 90 * MiB, "inactive_file at usage passed over"},
      {{{"inactive_file", 200 * MiB}, {"cache", 40 * MiB}}, 60 * MiB, "then cache"},
      {{{"inactive_file", 200 * MiB}, {"cache", 100 * MiB}}, 100 * MiB, "none decides"},
      {{}, 100 * MiB, "no keys"},
      {{{"inactive_file", 0}}, 100 * MiB, "zero subtracts nothing"},
  };
  for (const auto& c : cases) {
    memoryStats m;
    m.Usage = 100 * MiB;
    m.Stats = c.stats;
    EXPECT_EQ(memoryWithoutCache(m), c.want) << c.why;
  }
}

// Escaping works byte by byte, so a two-byte UTF-8 letter becomes two escapes. Dots stay as they
// are, and "../x" still cannot leave its segment because the slash is escaped. A percent sign is
// escaped too, so text that is already escaped would be escaped twice.
TEST(ContainerFormulas, EscapePathSegment) {
  struct Case { const char* in; const char* want; } cases[] = {
      {"0123456789ab", "0123456789ab"}, {"a/b", "a%2Fb"}, {"../x", "..%2Fx"}, {"a b", "a%20b"},
      {"a?b#c", "a%3Fb%23c"}, {"a;b,c", "a%3Bb%2Cc"}, {"$&+:=@-_.~", "$&+:=@-_.~"}, {"%", "%25"},
      {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapePathSegment(c.in), c.want) << c.in;
}

TEST(ContainerFormulas, ApplySnapshot) {
  std::vector<service> services = {svc("a", "running", "healthy"), svc("a", "running"), svc("b", "running"),
                                   svc("c", "paused")};
  services[2].Container.reset();  // no block: untouched
  containerState full;
  full.State = "exited";
  full.Health = "none";
  // Zero is a real value here, different from an unset optional: it must be applied and must show
  // up in the JSON below.
  full.RestartCount = 0;
  full.CPUPercent = 0.0;
  full.MemoryBytes = 5;
  full.MemoryLimitBytes = 6;
  full.StartedAt = "2026-12-15T10:00:00Z";
  // Stands for a container about which the engine told nothing: empty strings and unset numbers.
  containerState empty;
  applyContainerSnapshot(services, {{"a", full}, {"b", full}, {"c", empty}});
  EXPECT_EQ(*services[0].Container, full);
  EXPECT_EQ(*services[1].Container, full);  // every service of a container gets the values
  EXPECT_FALSE(services[2].Container);
  EXPECT_EQ(services[3].Container->State, "paused");  // empty values leave the block alone
  EXPECT_EQ(toJson(*services[0].Container),
            R"({"state":"exited","health":"none","restart_count":0,"cpu_percent":0,"memory_bytes":5,"memory_limit_bytes":6,"started_at":"2026-12-15T10:00:00Z"})");
}

// ---- against a scripted engine ----

TEST(ContainerCollector, InspectAndStatsFields) {
  fakeEngine engine;
  const std::string big = "9223372036854775808";  // 2^63
  // CPUPercent is unset in every row, because each ID is seen once and has no previous sample. In
  // the first row 100 MiB in use less 31457280 bytes (30 MiB) of inactive file leaves 70 MiB, and
  // "Healthy" is lowered. A usage of 0 gives no memory figure. A limit of 2^60 or more is dropped,
  // while one byte less is kept.
  struct Case { const char* id; std::string inspect; std::string stats; containerState want; } cases[] = {
      {"healthy", inspectJson("running", "Healthy", 3, 536870912), statsJson(100, 1000, 100 << 20, "536870912", R"("inactive_file":31457280)"),
       {"running", "healthy", 3, std::nullopt, 70u << 20, 536870912, "2026-12-15T10:00:00.123456789Z"}},
      {"nohealth", inspectJson("running", "absent"), statsJson(100, 1000, 0, "0"),
       {"running", "none", 0, std::nullopt, std::nullopt, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      {"nullhealth", inspectJson("exited", "null"), statsJson(100, 1000, 5, "1152921504606846976"),
       {"exited", "none", 0, std::nullopt, 5, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      {"emptyhealth", inspectJson("running", ""), statsJson(100, 1000, 5, big),
       {"running", "", 0, std::nullopt, 5, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      {"justbelow", inspectJson("running", "starting", 0, 1152921504606846975), statsJson(100, 1000, 5, "1152921504606846975"),
       {"running", "starting", 0, std::nullopt, 5, 1152921504606846975u, "2026-12-15T10:00:00.123456789Z"}},
      {"nostats", inspectJson("running", "unhealthy"), "",
       {"running", "unhealthy", 0, std::nullopt, std::nullopt, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      {"noinspect", "", statsJson(100, 1000, 7, "8"), {"", "", std::nullopt, std::nullopt, 7, 8, ""}},
      // No limit of its own: the engine's statistics give the host's memory as the limit.
      {"unlimited", inspectJson("running", "absent"), statsJson(100, 1000, 5, "25275936768"),
       {"running", "none", 0, std::nullopt, 5, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      // Only an inspect answer that says 0 means no limit: one that does not say (an engine
      // that leaves the field out) keeps the statistics' limit, as a failed inspect does.
      {"nomemoryfield", R"({"State":{"Status":"running"},"HostConfig":{"CpuShares":0}})", statsJson(100, 1000, 5, "268435456"),
       {"running", "none", 0, std::nullopt, 5, 268435456, ""}},
      {"nohostconfig", R"({"State":{"Status":"running"},"HostConfig":null})", statsJson(100, 1000, 5, "268435456"),
       {"running", "none", 0, std::nullopt, 5, 268435456, ""}},
      {"emptystats", inspectJson("running", "absent"), "{}",
       {"running", "none", 0, std::nullopt, std::nullopt, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      {"badstats", inspectJson("running", "absent"), R"({"memory_stats":{"usage":-1}})",
       {"running", "none", 0, std::nullopt, std::nullopt, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
      // Memory in use without any CPU time ever: another cgroup's figures (rootless Podman on
      // cgroup v1 answers so), none of them the container's.
      {"othercgroup", inspectJson("running", "absent"), statsJson(0, 1000, 797007872, "25275904000"),
       {"running", "none", 0, std::nullopt, std::nullopt, std::nullopt, "2026-12-15T10:00:00.123456789Z"}},
  };
  for (const auto& c : cases) {
    std::string base = std::string("/containers/") + c.id;
    // An empty text registers no answer for that request, which stands for a failed inspect or
    // failed stats. The other half must still be used.
    if (!c.inspect.empty()) engine.on(base + "/json", fakeResponse::json(c.inspect));
    if (!c.stats.empty()) engine.on(base + "/stats", fakeResponse::json(c.stats));
  }
  // One collector can serve all the rows because no ID repeats, so no row provides a previous
  // sample for another.
  containerCollector col;
  for (const auto& c : cases) {
    auto st = runAwaitable(col.inspectContainer(context::background(), engine.sock(), c.id));
    EXPECT_EQ(st, c.want) << c.id << " " << toJson(st);
  }
  // The query asks for one answer instead of a stream, and for no second sampling by the engine,
  // which is why the collector has to keep its own previous samples.
  EXPECT_EQ(engine.requests("/containers/healthy/stats?stream=false&one-shot=true"), 1u);
  // The ID is one escaped path segment.
  engine.on("/containers/a%2Fb/json", fakeResponse::json(inspectJson("paused", "absent")));
  // The answer is registered under the escaped path only, so the state "paused" shows that the
  // slash was sent as %2F.
  EXPECT_EQ(runAwaitable(col.inspectContainer(context::background(), engine.sock(), "a/b")).State, "paused");
}

namespace {

// An engine answering inspect and stats for the given IDs; stats count CPU up per request.
void script(fakeEngine& engine, const std::vector<std::string>& ids, std::chrono::milliseconds delay = 0ms) {
  for (const auto& id : ids) {
    // Registering a path again replaces its answer. Later tests use this to slow down or hang
    // single containers after calling script().
    engine.on("/containers/" + id + "/json", fakeResponse::json(inspectJson("running", "healthy")).withDelay(delay));
    // With no cache keys the whole usage counts, so MemoryBytes is expected to be 1 MiB. The limit
    // of 0 gives no limit.
    engine.on("/containers/" + id + "/stats", fakeResponse::json(statsJson(500, 10000, 1 << 20, "0")).withDelay(delay));
  }
}

// Each fetch inspects a container once, so this sum tells how many containers were fetched in all,
// whatever happened to their stats.
std::size_t inspects(const fakeEngine& engine, const std::vector<std::string>& ids) {
  std::size_t n = 0;
  for (const auto& id : ids) n += engine.requests("/containers/" + id + "/json");
  return n;
}

}  // namespace

// A rootless engine on cgroup v1 has no cgroup per container: whatever its statistics say,
// no CPU or memory figure is the container's. Its "/info" (asked by the system collector) tells.
TEST(ContainerCollector, NoFiguresWhereTheEngineCannotMeasureContainers) {
  // Both conditions are needed: cgroup version 1, and a rootless engine. Rootless shows either as
  // the Rootless field or as a "name=rootless" entry among the security options.
  struct Case { const char* name; std::string info; bool measured; } cases[] = {
      {"rootless Podman, cgroup v1", R"({"CgroupVersion":"1","Rootless":true})", false},
      {"rootless Docker, cgroup v1", R"({"CgroupVersion":"1","SecurityOptions":["name=seccomp,profile=builtin","name=rootless"]})", false},
      {"rootless Podman, cgroup v2", R"({"CgroupVersion":"2","Rootless":true})", true},
      {"rootful, cgroup v1", R"({"CgroupVersion":"1","Rootless":false,"SecurityOptions":["name=seccomp"]})", true},
      {"no answer", "", true},
  };
  for (const auto& c : cases) {
    fakeEngine engine;
    engine.on("/containers/c1/json", fakeResponse::json(inspectJson("running", "healthy", 0, 536870912)));
    // The previous pair is filled in here, so one request is enough for a figure: 100 of 1000 on
    // two CPUs is 20 percent. If it is missing, the engine's confinement is the reason and not a
    // lack of samples.
    engine.on("/containers/c1/stats", fakeResponse::json(
        R"({"cpu_stats":{"cpu_usage":{"total_usage":500},"system_cpu_usage":10000,"online_cpus":2},)"
        R"("precpu_stats":{"cpu_usage":{"total_usage":400},"system_cpu_usage":9000},)"
        R"("memory_stats":{"usage":1048576,"limit":536870912}})"));
    // Stays unset when the engine gave no answer, and the figures are then kept.
    std::optional<engineConfinement> said;
    if (!c.info.empty()) {
      ASSERT_TRUE(decodeJson(c.info, said.emplace())) << c.name;
    }
    containerCollector col;
    std::vector<service> list{svc("c1")};
    runAwaitable(col.enrich(context::background(), engine.sock(), list, said));
    EXPECT_EQ(engine.requests("/info"), 0u) << "the inventory asked it already";
    const auto& got = *list[0].Container;
    EXPECT_EQ(got.Health, "healthy") << c.name;  // inspect is the engine's own either way
    EXPECT_EQ(got.MemoryBytes.has_value(), c.measured) << c.name << " " << toJson(got);
    // The inspect answer names a limit of its own as well, yet the limit is left out together with
    // the usage.
    EXPECT_EQ(got.MemoryLimitBytes.has_value(), c.measured) << c.name;
    EXPECT_EQ(got.CPUPercent.has_value(), c.measured) << c.name;
    engine.stop();
  }
}

TEST(ContainerCollector, SnapshotServesFifteenSeconds) {
  fakeEngine engine;
  std::vector<std::string> ids = {"c1", "c2", "c3"};
  script(engine, ids);
  manualClock clock;
  containerCollector col(clock.fn());
  auto services = std::vector<service>{svc("c1", "running"), svc("c2", "running"), svc("c3", "running")};

  // Each request works on a fresh copy of the list, so values filled in by an earlier call cannot
  // pass for newly applied ones.
  auto first = services;
  runAwaitable(col.enrich(context::background(), engine.sock(), first));
  EXPECT_EQ(inspects(engine, ids), 3u);
  EXPECT_EQ(first[0].Container->Health, "healthy");
  EXPECT_EQ(first[0].Container->MemoryBytes, 1u << 20);

  // One second short of the 15 s for which a snapshot is served.
  clock.advance(14s);
  auto second = services;
  runAwaitable(col.enrich(context::background(), engine.sock(), second));
  EXPECT_EQ(inspects(engine, ids), 3u);  // served from the snapshot
  EXPECT_EQ(second, first);

  // Another socket is a miss.
  fakeEngine other;
  script(other, ids);
  auto elsewhere = services;
  runAwaitable(col.enrich(context::background(), other.sock(), elsewhere));
  EXPECT_EQ(inspects(other, ids), 3u);

  clock.advance(16s);
  runAwaitable(col.enrich(context::background(), engine.sock(), second));
  EXPECT_EQ(inspects(engine, ids), 6u);  // stale: fetched again

  // A container missing from a fresh snapshot fetches anew, and the snapshot is replaced whole.
  script(engine, {"c4"});
  // c1 is in the fresh snapshot but c4 is not, and one missing ID makes the whole list be fetched.
  // That is the third inspect of c1 and the first of c4.
  auto more = std::vector<service>{svc("c1"), svc("c4")};
  runAwaitable(col.enrich(context::background(), engine.sock(), more));
  EXPECT_EQ(inspects(engine, {"c1", "c4"}), 3u + 1u);
  EXPECT_EQ(containerCollectorProbe::historySize(col), 2u);  // cut down to this request's IDs
  // The snapshot now holds c1 and c4 only, so this list misses again and all three are fetched: 6
  // + 1 + 3 = 10.
  runAwaitable(col.enrich(context::background(), engine.sock(), second));
  EXPECT_EQ(inspects(engine, ids), 10u);  // c1 was also fetched with c4

  // No containers: history and snapshot are dropped.
  std::vector<service> none;
  runAwaitable(col.enrich(context::background(), engine.sock(), none));
  EXPECT_EQ(containerCollectorProbe::historySize(col), 0u);
  // The clock has not moved, so the three new inspects that bring the count to 13 show that the
  // empty list cleared the snapshot.
  runAwaitable(col.enrich(context::background(), engine.sock(), second));
  EXPECT_EQ(inspects(engine, ids), 13u);
}

// Podman on cgroup v1 answers one-shot stats with an empty previous sample and the root
// cgroup's busy time as its system counter; Docker with the host's total CPU time.
TEST(ContainerCollector, CPUPercentOfPodmanOnCgroupV1) {
  // CPU times are in nanoseconds. The previous block has no system counter and preread is the
  // year-one time, so the first answer cannot give a percentage.
  auto answer = [](std::uint64_t total, std::uint64_t system, const char* read) {
    return R"({"read":")" + std::string(read) + R"(","preread":"0001-01-01T00:00:00Z","cpu_stats":{"cpu_usage":{"total_usage":)" +
           std::to_string(total) + R"(,"percpu_usage":[1,2]},"system_cpu_usage":)" + std::to_string(system) +
           R"(,"online_cpus":2},"precpu_stats":{"cpu_usage":{"total_usage":0},"throttling_data":{"periods":0}},)"
           R"("memory_stats":{"usage":4096,"limit":1073741824}})";
  };
  fakeEngine engine;
  manualClock clock;
  containerCollector col(clock.fn());
  std::vector<service> list = {svc("podman1"), svc("docker1")};
  for (const auto& s : list) engine.on("/containers/" + s.Origin->ContainerID + "/json", fakeResponse::json(inspectJson("running", "")));
  // 20 s apart; the Podman container used 10 s of CPU while the root cgroup was busy for 2 s;
  // the Docker one used 10 s of 40 s of host CPU time on two CPUs.
  engine.on("/containers/podman1/stats", fakeResponse::json(answer(3'000'000'000, 1'500'000'000'000, "2026-12-15T23:19:14.5Z")));
  engine.on("/containers/docker1/stats", fakeResponse::json(answer(3'000'000'000, 2'000'000'000'000, "2026-12-15T23:19:14.5Z")));
  auto first = list;
  runAwaitable(col.enrich(context::background(), engine.sock(), first));
  EXPECT_FALSE(first[0].Container->CPUPercent);
  EXPECT_EQ(first[0].Container->MemoryBytes, 4096u);

  // The Podman counter grows by 2 s where 20 s on two CPUs would allow 40 s, so it cannot be the
  // host total, and 10 s over 20 s gives 50. The Docker counter grows by the full 40 s, and 10 /
  // 40 x 2 x 100 gives 50 as well.
  engine.on("/containers/podman1/stats", fakeResponse::json(answer(13'000'000'000, 1'502'000'000'000, "2026-12-15T23:19:34.5Z")));
  engine.on("/containers/docker1/stats", fakeResponse::json(answer(13'000'000'000, 2'040'000'000'000, "2026-12-15T23:19:34.5Z")));
  // This step only makes the snapshot stale. The elapsed time in the formula comes from the read
  // times in the answers, which are 20 s apart.
  clock.advance(16s);
  auto second = list;
  runAwaitable(col.enrich(context::background(), engine.sock(), second));
  EXPECT_EQ(second[0].Container->CPUPercent, 50.0) << "10 s of CPU in 20 s, not 10 s of 2 s x 2 CPUs (1000)";
  EXPECT_EQ(second[1].Container->CPUPercent, 50.0) << "10 s of 40 s x 2 CPUs: the engine's rule as it is";
}

TEST(ContainerCollector, ConcurrentRequestsShareOneFetch) {
  fakeEngine engine;
  std::vector<std::string> ids = {"c1", "c2"};
  // The delay keeps the first fetch under way while the second request arrives.
  script(engine, ids, 300ms);
  containerCollector col;
  asio::io_context io;
  // The same containers in a different order: the lists must be recognised as one request whatever
  // their order.
  std::vector<service> a = {svc("c1"), svc("c2")}, b = {svc("c2"), svc("c1")};
  // Counted on completion even if a coroutine ends with an exception, so the count of 2 says only
  // that both ended.
  int finished = 0;
  const auto bg = context::background();  // outlives the coroutines that refer to it
  for (auto* list : {&a, &b})
    asio::co_spawn(asio::make_strand(io), col.enrich(bg, engine.sock(), *list),
                   [&](std::exception_ptr) { ++finished; });
  io.run();
  EXPECT_EQ(finished, 2);
  // Two containers with one inspect each. Separate fetches would have made four.
  EXPECT_EQ(inspects(engine, ids), 2u);
  EXPECT_EQ(b[1].Container->Health, "healthy");
  // Both lists carry the same values for c1, although it stands at a different place in each.
  EXPECT_EQ(a[0].Container, b[1].Container);
}

TEST(ContainerCollector, WaiterLeavesWithItsContext) {
  fakeEngine engine;
  // Long enough to outlast the waiter's 200 ms by a wide margin.
  script(engine, {"c1"}, 1500ms);
  containerCollector col;
  asio::io_context io;
  // The waiter's list starts with "starting", so a value applied from the shared fetch would be
  // visible.
  std::vector<service> a = {svc("c1")}, b = {svc("c1", "running", "starting")};
  auto waiterCtx = context::background().withTimeout(200ms);
  steadyClock::time_point waiterDone{};
  const auto bg = context::background();
  asio::co_spawn(asio::make_strand(io), col.enrich(bg, engine.sock(), a), asio::detached);
  asio::co_spawn(asio::make_strand(io), [&]() -> awaitable<void> {
    // The head start makes the other coroutine the one that fetches and this one the one that
    // waits.
    co_await sleepFor(50ms, context::background());
    co_await col.enrich(waiterCtx, engine.sock(), b);
    // Taken inside the coroutine, because io.run() returns only after the slow fetch has ended
    // too.
    waiterDone = steadyClock::now();
  }, asio::detached);
  auto start = steadyClock::now();
  io.run();
  EXPECT_LT(waiterDone - start, 1400ms);  // it did not wait for the fetch
  EXPECT_EQ(b[0].Container->Health, "starting");  // unchanged
  EXPECT_EQ(a[0].Container->Health, "healthy");
  // The waiter neither started a fetch of its own nor broke off the shared one, which went on to
  // fill the first list.
  EXPECT_EQ(inspects(engine, {"c1"}), 1u);
}

TEST(ContainerCollector, CancelledFetchIsAppliedButNotCached) {
  fakeEngine engine;
  script(engine, {"c1", "c2"});
  // Replaces the quick answer from script(). The 400 ms limit below falls between the immediate
  // answers and this one, so the fetch is cut off with c1 complete and c2 not.
  engine.on("/containers/c2/json", fakeResponse::json(inspectJson("running", "healthy")).withDelay(800ms));
  containerCollector col;
  std::vector<service> list = {svc("c1"), svc("c2")};
  runAwaitable(col.enrich(context::background().withTimeout(400ms), engine.sock(), list));
  EXPECT_EQ(list[0].Container->Health, "healthy");  // finished in time: applied
  EXPECT_EQ(list[1].Container->Health, "");           // cut off
  std::vector<service> again = {svc("c1"), svc("c2")};
  runAwaitable(col.enrich(context::background(), engine.sock(), again));
  // A second inspect of c1 proves the point: a cached half-finished snapshot would have served c2
  // without its health until it went stale.
  EXPECT_EQ(engine.requests("/containers/c1/json"), 2u);  // nothing was cached
  EXPECT_EQ(again[1].Container->Health, "healthy");
}

TEST(ContainerCollector, HangingEngineEndsWithinBudget) {
  fakeEngine engine;
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) ids.push_back("h" + std::to_string(i));
  script(engine, ids);
  // Three kinds of trouble at once: an inspect that hangs, stats that hang, and many slow
  // containers that queue for their turn.
  engine.on("/containers/h0/json", fakeResponse::hanging());
  engine.on("/containers/h1/stats", fakeResponse::hanging());
  for (int i = 2; i < 20; ++i) engine.on("/containers/h" + std::to_string(i) + "/json",
                                         fakeResponse::json(inspectJson("running", "healthy")).withDelay(1500ms));
  containerCollector col;
  std::vector<service> list;
  // The engine reports "healthy", so "starting" afterwards marks a container whose inspect did not
  // arrive in time.
  for (const auto& id : ids) list.push_back(svc(id, "running", "starting"));
  auto start = steadyClock::now();
  // The context has no deadline, so the end must come from the collector's own time budget.
  runAwaitable(col.enrich(context::background(), engine.sock(), list));
  auto took = steadyClock::now() - start;
  // The lower bound shows that slow answers are given time to arrive, the upper bound that a
  // hanging request cannot hold the caller for long.
  EXPECT_GE(took, 3500ms);
  EXPECT_LT(took, 6000ms);
  EXPECT_EQ(list[0].Container->Health, "starting");   // inspect hung: list values kept
  EXPECT_EQ(list[1].Container->Health, "healthy");    // inspect finished, stats hung
  // Inspect and stats are applied separately: the health arrived, and only the figures from the
  // hung stats are missing.
  EXPECT_FALSE(list[1].Container->MemoryBytes);
  EXPECT_EQ(list[19].Container->Health, "starting");  // never started within the budget
  engine.stop();
}

TEST(ContainerCollector, OnlyFirstSixtyFourContainers) {
  fakeEngine engine;
  std::vector<std::string> ids;
  // The numbers start at 100 so that all names have the same length, and sorting them would keep
  // their order.
  for (int i = 0; i < 70; ++i) ids.push_back("k" + std::to_string(100 + i));
  script(engine, ids);
  containerCollector col;
  std::vector<service> list;
  for (const auto& id : ids) list.push_back(svc(id, "running", "starting"));
  // The extra entry moves the later ones up by one: list[64] is the 64th container and list[65]
  // the 65th. The limit therefore counts distinct containers, not services.
  list.insert(list.begin() + 1, svc(ids[0]));  // a second service of the first container
  runAwaitable(col.enrich(context::background(), engine.sock(), list));
  std::vector<std::string> first(ids.begin(), ids.begin() + 64), rest(ids.begin() + 64, ids.end());
  EXPECT_EQ(inspects(engine, first), 64u);
  // Containers beyond the limit are not asked about at all, and their services keep the values
  // they came with.
  EXPECT_EQ(inspects(engine, rest), 0u);
  EXPECT_EQ(list[1].Container->Health, "healthy");
  EXPECT_EQ(list[64].Container->Health, "healthy");
  EXPECT_EQ(list[65].Container->Health, "starting");
  EXPECT_EQ(list.back().Container->Health, "starting");
  // The number of open connections stays at 16 or below even though 64 containers are fetched.
  EXPECT_LE(engine.peakConnections(), 8u * 2);
}

TEST(ContainerCollector, ServicesWithoutBlocksOrIDs) {
  fakeEngine engine;
  script(engine, {"c1"});
  containerCollector col;
  // The first service has a state block but no container ID. The second has an ID but loses its
  // block on the next line. Neither gives anything to fetch.
  std::vector<service> list = {svc(""), svc("c1")};
  list[1].Container.reset();
  runAwaitable(col.enrich(context::background(), engine.sock(), list));
  EXPECT_EQ(engine.totalRequests(), 0u);
  // Enriching fills in existing blocks and does not create one.
  EXPECT_FALSE(list[1].Container);
}

// ---- real Docker ----

namespace {

// Ties a container to a scope: the destructor removes it even when a failed ASSERT leaves the test
// early.
struct dockerContainerRun {
  std::string name, id;
  dockerContainerRun(const std::string& name, const std::string& args) : name(name) {
    // A leftover container with this name would make "docker run" fail, so it is removed first.
    shellOutput("docker rm -f " + name + " >/dev/null 2>&1");
    // A detached run prints the full ID, of which the first 12 characters are kept. If the run
    // fails the output is empty, and so is the ID, which the test checks for.
    id = shellOutput("docker run -d --name " + name + " " + args + " 2>/dev/null").substr(0, 12);
  }
  ~dockerContainerRun() { shellOutput("docker rm -f " + name + " >/dev/null 2>&1"); }
  // The format stands in single quotes for the shell, so it must not contain one itself.
  std::string inspect(const std::string& format) const { return shellOutput("docker inspect -f '" + format + "' " + name); }
  // Asks every 200 ms until the output equals the wanted text exactly, and returns false once the
  // limit has passed.
  bool waitFor(const std::string& format, const std::string& want, std::chrono::seconds limit) const {
    auto end = steadyClock::now() + limit;
    while (steadyClock::now() < end) {
      if (inspect(format) == want) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
};

}  // namespace

TEST(ContainerCollectorDocker, RealContainers) {
  if (!dockerAvailable()) GTEST_SKIP() << "no Docker engine with the test image";
  // The process ID keeps test runs on the same machine from removing each other's containers.
  const std::string p = "tw-unit-" + std::to_string(::getpid()) + "-";
  const std::string image = " tidewharf-test-busybox ";
  dockerContainerRun healthy(p + "healthy", "--health-cmd true --health-interval 1s" + image + "sleep 300");
  dockerContainerRun plain(p + "plain", "--memory 512m" + image + "sleep 300");
  dockerContainerRun busy(p + "busy", image + "sh -c 'while :; do :; done'");
  // The command fails, is restarted once, fails again and then stays down. That is the "1 exited"
  // waited for below.
  dockerContainerRun restarted(p + "restarted", "--restart on-failure:1" + image + "sh -c 'exit 1'");
  ASSERT_FALSE(healthy.id.empty() || plain.id.empty() || busy.id.empty() || restarted.id.empty());
  ASSERT_TRUE(healthy.waitFor("{{.State.Health.Status}}", "healthy", 20s));
  ASSERT_TRUE(restarted.waitFor("{{.RestartCount}} {{.State.Status}}", "1 exited", 20s));

  manualClock clock;
  containerCollector col(clock.fn());
  std::vector<service> list = {svc(healthy.id), svc(plain.id), svc(busy.id), svc(restarted.id)};
  const std::string sock = "/var/run/docker.sock";
  runAwaitable(col.enrich(context::background(), sock, list));
  const auto& h = *list[0].Container;
  EXPECT_EQ(h.Health, "healthy");
  EXPECT_EQ(h.State, "running");
  EXPECT_EQ(h.RestartCount, 0u);
  // The start time must be passed on exactly as the engine writes it, with all its decimals.
  EXPECT_EQ(h.StartedAt, healthy.inspect("{{.State.StartedAt}}"));
  EXPECT_TRUE(h.MemoryBytes);
  const auto& m = *list[1].Container;
  EXPECT_EQ(m.Health, "none");
  // The 512m given to docker run, in bytes: 512 x 1048576.
  EXPECT_EQ(m.MemoryLimitBytes, 536870912u);
  const auto& r = *list[3].Container;
  EXPECT_EQ(r.RestartCount, 1u);
  EXPECT_EQ(r.State, "exited");
  EXPECT_FALSE(r.MemoryBytes);
  EXPECT_FALSE(list[2].Container->CPUPercent);  // one-shot stats carry no previous sample

  // Two clocks matter here. The real sleep lets the engine's counters and read times move on,
  // while the manual clock makes the snapshot stale without a 15 s wait.
  std::this_thread::sleep_for(1s);
  clock.advance(16s);
  // Built anew, so that figures from the first request cannot be mistaken for results of the
  // second.
  std::vector<service> again = {svc(healthy.id), svc(plain.id), svc(busy.id), svc(restarted.id)};
  runAwaitable(col.enrich(context::background(), sock, again));
  ASSERT_TRUE(again[2].Container->CPUPercent);
  EXPECT_GT(*again[2].Container->CPUPercent, 20.0);  // a spinning shell uses a good part of a CPU
  ASSERT_TRUE(again[1].Container->CPUPercent);
  EXPECT_LT(*again[1].Container->CPUPercent, 20.0);
  // An exited container gets no figure, not even 0, on the second request either.
  EXPECT_FALSE(again[3].Container->CPUPercent);
}

// ---- real Podman ----

// On a cgroup v1 host Podman's system counter is the root cgroup's busy time; on cgroup v2 the
// host's total. Either way a shell spinning on one CPU shows at most one CPU's worth.
TEST(ContainerCollectorPodman, SpinningShellShowsOneCPU) {
  const std::string sock = "/run/podman/podman.sock";
  if (!std::filesystem::exists(sock) ||
      shellOutput("podman image inspect tidewharf-test-busybox --format '{{.Id}}' 2>/dev/null").empty())
    GTEST_SKIP() << "no Podman engine with the test image";
  const std::string run = "podman run -d --runtime runc --ulimit nofile=20000:20000 --ulimit nproc=1024:1024 --name ";
  const std::string busyName = "tw-unit-podman-busy-" + std::to_string(::getpid());
  const std::string idleName = "tw-unit-podman-idle-" + std::to_string(::getpid());
  // Set up before the containers are started, so a failed start or an early return still removes
  // both. The stop time of 0 spares the wait for a shell that keeps spinning.
  struct cleanup {
    std::string names;
    ~cleanup() { shellOutput("podman rm -f -t 0 " + names + " >/dev/null 2>&1"); }
  } removeLater{busyName + " " + idleName};
  std::string busy = shellOutput(run + busyName + " tidewharf-test-busybox sh -c 'while :; do :; done' 2>/dev/null").substr(0, 12);
  std::string idle = shellOutput(run + idleName + " tidewharf-test-busybox sleep 300 2>/dev/null").substr(0, 12);
  // A failed run prints no ID, and the wrong length then stops the test here.
  ASSERT_EQ(busy.size(), 12u);
  ASSERT_EQ(idle.size(), 12u);

  manualClock clock;
  containerCollector col(clock.fn());
  std::vector<service> first = {svc(busy), svc(idle)};
  runAwaitable(col.enrich(context::background(), sock, first));
  // Copied now because the next request replaces the stored sample, and the test needs both ends
  // to work out the growth.
  auto before = containerCollectorProbe::lastSample(col, busy);
  ASSERT_TRUE(before);
  EXPECT_FALSE(first[0].Container->CPUPercent) << "Podman's one-shot stats carry no previous sample";

  // Well over a second, since samples closer together than that fall back to the engine's rule.
  std::this_thread::sleep_for(3s);
  clock.advance(16s);
  std::vector<service> second = {svc(busy), svc(idle)};
  runAwaitable(col.enrich(context::background(), sock, second));
  auto after = containerCollectorProbe::lastSample(col, busy);
  ASSERT_TRUE(after);
  ASSERT_TRUE(second[0].Container->CPUPercent);
  double figure = *second[0].Container->CPUPercent;
  // The read times are in nanoseconds and come from the engine, so this is the same interval the
  // collector used and not the length of the sleep.
  double elapsed = static_cast<double>(after->read - before->read) / 1e9;
  double counter = static_cast<double>(after->system - before->system) / 1e9;
  std::string cgroups = shellOutput("podman info --format '{{.Host.CgroupsVersion}}'");
  // Prints the engine's rule next to the reported figure, which shows on a given host how far the
  // two differ.
  std::printf("podman (cgroup %s): system counter grew %.2f s in %.2f s x 2 CPUs; busy shell %.1f%%, engine's rule %.1f%%\n",
              cgroups.c_str(), counter, elapsed, figure,
              static_cast<double>(after->total - before->total) / (counter * 1e9) * 2 * 100);
  EXPECT_GT(elapsed, 2.5);
  EXPECT_GT(figure, 20.0);
  // Up to 9/10 busy the figure is CPU time over elapsed time; a host busier than that keeps the
  // engine's rule, which is then at most a ninth over.
  double busyShare = counter / (elapsed * 2);
  EXPECT_LE(figure, busyShare < 0.9 ? 105.0 : 105.0 / busyShare);
  ASSERT_TRUE(second[1].Container->CPUPercent);
  // The idle container is the counter-check: the busy figure must come from the container itself
  // and not from the load on the host.
  EXPECT_LT(*second[1].Container->CPUPercent, 10.0);
}
