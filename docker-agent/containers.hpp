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
  std::uint64_t system = 0;  // the host's cumulative CPU time at the same moment
};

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

  // Completes the container blocks of services in place; best effort, never fails.
  awaitable<void> enrich(const context& ctx, const std::string& sock, std::vector<service>& services);

  // Inspect and stats for every ID of order, within 4 seconds, at most 8 at a time.
  awaitable<containerSnapshot> fetchSnapshot(const context& parent, const std::string& sock,
                                             const std::vector<std::string>& order);

  awaitable<containerState> inspectContainer(const context& ctx, const std::string& sock, const std::string& id);

  // CPU use in percent since the previous sample of this container (ours or the engine's).
  std::optional<double> cpuPercent(const std::string& id, const containerStats& stats);

  // The remembered CPU sample of a container, if any (for tests and diagnostics).
  std::optional<cpuSampleKey> lastSample(const std::string& id) const;
  std::size_t historySize() const;

 private:
  clockFn now_;
  mutable std::mutex mu_;
  std::map<std::string, cpuSampleKey> prev_;
  std::shared_ptr<const containerSnapshot> cache_;  // shared with the requests that apply it
  std::string cacheSock_;
  std::optional<steadyClock::time_point> cacheUntil_;  // nullopt: expired
  std::optional<broadcast> inFlight_;
};

// Memory in use without reclaimable file cache.
std::uint64_t memoryWithoutCache(const memoryStats& m);

// Copies the non-empty values of each snapshot entry into the matching services' blocks.
void applyContainerSnapshot(std::vector<service>& services, const containerSnapshot& snapshot);

// URL path-segment escaping (unreserved characters and $&+:=@ stay, the rest becomes %XX).
std::string escapePathSegment(std::string_view s);

}  // namespace tidewharf
