#pragma once
// Per-container state for the extended inventory: inspect and one-shot stats of each
// container, a 15-second snapshot shared by concurrent requests, one fetch at a time.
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
#include "model.hpp"

namespace tidewharf {

using containerSnapshot = std::map<std::string, containerState>;

struct cpuSampleKey {
  std::uint64_t total = 0;   // the container's cumulative CPU time
  std::uint64_t system = 0;  // the engine's system CPU counter at the same moment
  std::int64_t read = 0;     // the engine's clock at that moment, ns since 1970; 0 when unknown
};

// CPU use in percent between two samples. The engine's system counter is normally the host's
// total CPU time (Docker, Podman on cgroup v2): the figure is the container's share of it times
// the CPUs. Podman on cgroup v1 puts the root cgroup's busy time there, which on a quiet host
// grows far slower and inflates that figure many times. So when both samples carry the engine's
// clock at least a second apart and the counter grew by less than 9/10 of elapsed time x CPUs,
// the figure is the container's CPU time over the elapsed time (as `podman stats` shows it).
// A host-total counter grows by elapsed time x CPUs (within the kernel's tick) and keeps the
// first rule; above 9/10 the two rules differ by less than a ninth.
std::optional<double> cpuPercentBetween(const cpuSampleKey& previous, const cpuSampleKey& current,
                                        std::uint32_t onlineCPUs);

// Whether the engine's statistics can be each container's own. A rootless engine on cgroup v1
// cannot give a container a cgroup of its own, and its statistics answer with another
// cgroup's memory and no CPU time.
bool engineMeasuresContainers(const engineConfinement& engine);
// Whether one statistics answer can be its container's: memory in use by a container that has
// never had CPU time is another cgroup's figure.
bool statsMeasureContainer(const containerStats& stats);

class containerCollector {
 public:
  using clockFn = std::function<steadyClock::time_point()>;

  static constexpr std::size_t maxContainers = 64;
  static constexpr std::size_t maxWorkers = 8;
  static constexpr auto snapshotLifetime = std::chrono::seconds(15);
  static constexpr auto fetchBudget = std::chrono::seconds(4);

  containerCollector();
  // A collector whose snapshot lifetime follows the given clock (tests step it).
  explicit containerCollector(clockFn now);

  // Completes the container blocks of services in place; best effort, never fails. engine:
  // what the engine's "/info" said of how it confines containers, when it answered (a copy: a
  // coroutine outlives the caller's temporaries).
  awaitable<void> enrich(const context& ctx, const std::string& sock, std::vector<service>& services,
                         std::optional<engineConfinement> engine = std::nullopt);

  // Inspect and stats for every ID of order, within 4 seconds, at most 8 at a time; no CPU or
  // memory figures where the engine cannot measure containers.
  awaitable<containerSnapshot> fetchSnapshot(const context& parent, const std::string& sock,
                                             const std::vector<std::string>& order,
                                             std::optional<engineConfinement> engine = std::nullopt);

  awaitable<containerState> inspectContainer(const context& ctx, const std::string& sock, const std::string& id);

  // CPU use in percent since the previous sample of this container (ours or the engine's).
  std::optional<double> cpuPercent(const std::string& id, const containerStats& stats);

 private:
  friend struct containerCollectorProbe;  // the tests' view of the CPU history


  clockFn now_;
  mutable std::mutex mu_;  // guards prev_; taken after the flight's lock, never before it
  std::map<std::string, cpuSampleKey> prev_;
  // The snapshot and the fields below are guarded by the flight's lock.
  singleFlight<std::shared_ptr<const containerSnapshot>> flight_;
  std::shared_ptr<const containerSnapshot> cache_;  // shared with the requests that apply it
  std::string cacheSock_;
  std::optional<steadyClock::time_point> cacheUntil_;  // nullopt: expired
};

// Memory in use without reclaimable file cache.
std::uint64_t memoryWithoutCache(const memoryStats& m);

// Copies the non-empty values of each snapshot entry into the matching services' blocks.
void applyContainerSnapshot(std::vector<service>& services, const containerSnapshot& snapshot);

// URL path-segment escaping (unreserved characters and $&+:=@ stay, the rest becomes %XX).
std::string escapePathSegment(std::string_view s);

}  // namespace tidewharf
