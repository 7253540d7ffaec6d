#pragma once
// Host metrics: pure parsers of the kernel's text files and the collector that turns them,
// the engine's counters and the file-system figures into the inventory's system block.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "docker.hpp"
#include "model.hpp"

namespace tidewharf {

// ---- small shared helpers ----

// value rounded to places decimals, halves away from zero (12.25 -> 12.3, -0.25 -> -0.3).
double round(double value, int places);

// The file's content without surrounding white space; "" on any failure.
std::string readTrimmed(const std::string& path);

// One or more decimal digits and nothing else, at most 2^64 - 1.
std::optional<std::uint64_t> parseUnsigned(std::string_view text);

// A decimal number with optional sign, fraction and exponent; no hex, inf or nan forms,
// and nothing out of the double range.
std::optional<double> parseFloat(std::string_view text);

// ---- parsers ----

// The name one os-release file gives ("" when it gives none or cannot be opened).
std::string osReleaseName(const std::string& path);
// etcDir/os-release, then /usr/lib/os-release.
std::string osPrettyName(const std::string& etcDir);

struct loadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};
std::optional<loadAverage> parseLoadavg(std::string_view text);

// Entry name -> value; kB entries in bytes.
std::map<std::string, std::uint64_t> parseMeminfo(std::string_view text);

// Cumulative host CPU ticks; idle includes iowait.
struct cpuSample {
  std::uint64_t idle = 0;
  std::uint64_t total = 0;
  bool operator==(const cpuSample&) const = default;
};
std::optional<cpuSample> parseCPUStat(std::string_view text);

bool skipTrafficInterface(std::string_view name);

struct netTotals {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  bool operator==(const netTotals&) const = default;
};
// Totals over the counted interfaces; nullopt when none was counted.
std::optional<netTotals> parseNetDev(std::string_view text);

// ---- host facts ----

struct diskSpace {
  std::uint64_t total = 0;
  std::uint64_t available = 0;  // for unprivileged users, reserved blocks excluded
};
// statfs of path; blocking, so callers in coroutines run it through offload().
std::optional<diskSpace> diskUsage(const std::string& path);

// The architecture the agent was built for, in the usual short names ("amd64", "arm64").
std::string buildArch();

// Processors in the process's CPU affinity, counted once at start.
std::uint32_t processCPUCount();

// ---- collector ----

struct netSample {
  std::uint64_t rx = 0;
  std::uint64_t tx = 0;
  steadyClock::time_point at;
};

// The system block, and what the engine's "/info" says of how it confines containers, which
// the container collector needs too (the engine is asked once).
struct systemReport {
  systemInfo info;
  std::optional<engineConfinement> confinement;
};

// What an engine's "/info" says that does not change while the engine runs.
struct engineFacts {
  std::optional<engineInfo> info;
  std::optional<engineConfinement> confinement;
};

class systemCollector {
 public:
  using clockFn = std::function<steadyClock::time_point()>;

  // Podman answers "/info" by asking its helpers' versions, a second of CPU each time: one
  // answer serves its requests this long, or this long when it failed.
  static constexpr auto factsLifetime = std::chrono::minutes(5);
  static constexpr auto factsRetry = std::chrono::seconds(30);

  // now: the clock of the network samples and of the engine's facts (tests step it).
  explicit systemCollector(std::string procDir = "/proc", std::string etcDir = "/etc", clockFn now = {});

  // The system block; never fails. The first call takes about 200 ms more (CPU baseline).
  // server, counts: what the request's container list said: its answer's "Server" header,
  // which names the runtime, and on Podman 4 and later the counters of every container, with
  // which Podman's "/info" is read once per engine (the figures that change come from its lists).
  awaitable<systemReport> collect(const context& ctx, const std::string& sock, std::string server = {},
                                  std::optional<containerCounts> counts = std::nullopt);

  // Host CPU use since the previous call, or over 200 ms on the first call.
  awaitable<std::optional<double>> cpuPercent();

 private:
  void collectNetwork(systemInfo& info);
  // The engine's facts, from one "/info" per engine (socket and "Server" header) and lifetime.
  awaitable<std::shared_ptr<const engineFacts>> facts(const context& ctx, const std::string& sock,
                                                      const std::string& server);

  std::string procDir_;
  std::string etcDir_;
  clockFn now_;
  std::mutex mu_;
  std::optional<cpuSample> cpu_;
  std::optional<netSample> net_;
  // Guarded by the flight's lock.
  singleFlight<std::shared_ptr<const engineFacts>> factsFlight_;
  std::shared_ptr<const engineFacts> facts_;
  std::string factsFor_;
  steadyClock::time_point factsUntil_;
};

}  // namespace tidewharf
