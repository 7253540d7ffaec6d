/*
 * Adds live state and resource figures to services that run in containers. enrich picks the
 * distinct container IDs and asks the single-flight object for a snapshot, which is either the
 * cached one or a new one made by fetchSnapshot. There a few workers call inspectContainer for one
 * ID after another, and the finished snapshot is copied into the services. CPU use needs two
 * samples, so the last one of each container is kept between fetches under its own mutex. Failed
 * requests leave fields empty instead of raising errors.
 */
#include "containers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>

#include "docker.hpp"
#include "system.hpp"
#include "text.hpp"

namespace tidewharf {

namespace {

// Limits at or above this mean "unlimited" (engines report huge page-aligned maxima).
constexpr std::uint64_t unlimitedMemory = std::uint64_t{1} << 60;

}  // namespace

// The test against 0x80 keeps bytes of multi-byte characters away from std::isalnum, whose answer
// depends on the locale. A slash is escaped too, so "a/b" becomes "a%2Fb" and stays one segment.
std::string escapePathSegment(std::string_view s) {
  return percentEscape(s, [](unsigned char c) {
    return c < 0x80 && (std::isalnum(c) || std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos);
  });
}

// The first key whose value is below Usage decides. With Usage 100 and inactive_file 30 the result
// is 70; with inactive_file 120 the next key is tried, since the unsigned subtraction would wrap.
std::uint64_t memoryWithoutCache(const memoryStats& m) {
  for (const char* key : {"inactive_file", "total_inactive_file", "cache"}) {
    auto it = m.Stats.find(key);
    if (it != m.Stats.end() && it->second < m.Usage) return m.Usage - it->second;
  }
  return m.Usage;
}

void applyContainerSnapshot(std::vector<service>& services, const containerSnapshot& snapshot) {
  for (auto& s : services) {
    // Tested before Origin is used: a service with a Container block must have an Origin, the
    // others are skipped.
    if (!s.Container) continue;
    auto it = snapshot.find(s.Origin->ContainerID);
    if (it == snapshot.end()) continue;
    const containerState& e = it->second;
    containerState& c = *s.Container;
    // An empty value means the engine gave no answer, so what the service already held stays.
    if (!e.State.empty()) c.State = e.State;
    if (!e.Health.empty()) c.Health = e.Health;
    if (!e.StartedAt.empty()) c.StartedAt = e.StartedAt;
    if (e.RestartCount) c.RestartCount = e.RestartCount;
    // The figures are optionals, so the test asks whether one was measured: a CPU use of 0.0 is
    // copied as well.
    if (e.CPUPercent) c.CPUPercent = e.CPUPercent;
    if (e.MemoryBytes) c.MemoryBytes = e.MemoryBytes;
    if (e.MemoryLimitBytes) c.MemoryLimitBytes = e.MemoryLimitBytes;
  }
}

// Either the flag or the security option is enough to count as rootless. A cgroup version other
// than "1", an empty one included, counts as measurable.
bool engineMeasuresContainers(const engineConfinement& engine) {
  bool rootless = engine.Rootless || std::find(engine.SecurityOptions.begin(), engine.SecurityOptions.end(),
                                                "name=rootless") != engine.SecurityOptions.end();
  return !(rootless && engine.CgroupVersion == "1");
}

// Zero memory together with zero CPU time passes, as there is no foreign figure in it.
bool statsMeasureContainer(const containerStats& stats) {
  return !(stats.MemoryStats.Usage != 0 && stats.CPUStats.CPUUsage.TotalUsage == 0);
}

containerCollector::containerCollector() : containerCollector([] { return steadyClock::now(); }) {}

containerCollector::containerCollector(clockFn now) : now_(std::move(now)) {}

// Example with 4 CPUs, 2 s between the samples and 0.5 s of container CPU time: if the system
// counter grew by 8 s, above the 7.2 s threshold, the share rule gives 0.5 / 8 * 4 * 100 = 25.0.
// If it grew by only 1 s, the elapsed-time rule gives 0.5 / 2 * 100 = 25.0, where the share rule
// would have said 200.
std::optional<double> cpuPercentBetween(const cpuSampleKey& previous, const cpuSampleKey& current,
                                        std::uint32_t onlineCPUs) {
  // Equal system counters would divide by zero, and a counter that went back, as after a container
  // restart, would wrap in the unsigned subtraction.
  if (previous.system >= current.system || current.total < previous.total) return std::nullopt;
  double cpus = onlineCPUs == 0 ? 1.0 : static_cast<double>(onlineCPUs);
  double used = static_cast<double>(current.total - previous.total);
  double system = static_cast<double>(current.system - previous.system);
  constexpr std::int64_t second = 1'000'000'000;
  // An unknown clock is 0 on either side and fails this test, which leaves the share rule.
  if (previous.read > 0 && current.read - previous.read >= second) {
    double elapsed = static_cast<double>(current.read - previous.read);
    if (system < 0.9 * elapsed * cpus) return round(used / elapsed * 100, 1);
  }
  return round(used / system * cpus * 100, 1);
}

std::optional<double> containerCollector::cpuPercent(const std::string& id, const containerStats& stats) {
  const auto& cur = stats.CPUStats;
  cpuSampleKey current{cur.CPUUsage.TotalUsage, cur.SystemCPUUsage, unixNanos(stats.Read).value_or(0)};
  std::lock_guard lock(mu_);
  std::optional<cpuSampleKey> previous;
  if (auto it = prev_.find(id); it != prev_.end()) previous = it->second;
  // Stored even when no percentage comes out of this call, so the next one has something to
  // compare with.
  prev_[id] = current;
  // Without a sample of our own the engine's earlier reading serves, and a system counter of 0
  // there means it sent none.
  if (!previous && stats.PreCPUStats.SystemCPUUsage != 0)
    previous = cpuSampleKey{stats.PreCPUStats.CPUUsage.TotalUsage, stats.PreCPUStats.SystemCPUUsage,
                            unixNanos(stats.PreRead).value_or(0)};
  if (!previous) return std::nullopt;
  return cpuPercentBetween(*previous, current, cur.OnlineCPUs);
}

// The two requests are independent: if one fails, its fields stay empty and the other's are still
// filled.
awaitable<containerState> containerCollector::inspectContainer(const context& ctx, const std::string& sock,
                                                               const std::string& id) {
  containerState st;
  const std::string base = "/containers/" + escapePathSegment(id);

  containerInspect inspect;
  bool inspected = static_cast<bool>(co_await engineGet(ctx, sock, base + "/json", inspect));
  if (inspected) {
    st.RestartCount = inspect.RestartCount;
    st.State = inspect.State.Status;
    st.StartedAt = inspect.State.StartedAt;
    // No health block means no health check and is reported as "none". A block with an empty
    // status leaves Health empty, so the service keeps its earlier value.
    if (!inspect.State.Health)
      st.Health = "none";
    else if (!inspect.State.Health->Status.empty())
      st.Health = asciiLower(inspect.State.Health->Status);
  }

  containerStats stats;
  // one-shot spares the engine's wait for a second sample, which is why the CPU history is kept
  // here. A rejected answer yields no figures and does not enter that history.
  if (co_await engineGet(ctx, sock, base + "/stats?stream=false&one-shot=true", stats) &&
      statsMeasureContainer(stats)) {
    st.CPUPercent = cpuPercent(id, stats);
    if (stats.MemoryStats.Usage != 0) st.MemoryBytes = memoryWithoutCache(stats.MemoryStats);
    // A container without a limit of its own is given the host's memory or a huge figure as
    // its limit: only an inspect answer that says 0 tells them apart.
    const auto& own = inspect.HostConfig.Memory;
    bool unlimited = inspected && own.has_value() && *own == 0;
    if (!unlimited && stats.MemoryStats.Limit > 0 && stats.MemoryStats.Limit < unlimitedMemory)
      st.MemoryLimitBytes = stats.MemoryStats.Limit;
  }
  co_return st;
}

// The result has an entry for every ID, blank where the time ran out or the requests failed; the
// cache lookup in enrich relies on the key being there.
awaitable<containerSnapshot> containerCollector::fetchSnapshot(const context& parent, const std::string& sock,
                                                               const std::vector<std::string>& order,
                                                               std::optional<engineConfinement> engine) {
  // Shared with the workers, so nothing they touch lives in this frame.
  struct fetch {
    // results gets its full size at once, so workers can write to their own slots without the
    // vector moving under them.
    fetch(const context& parent, const std::string& sock, const std::vector<std::string>& ids)
        : ctx(parent.withTimeout(fetchBudget)), sock(sock), ids(ids), results(ids.size()) {}
    context ctx;
    std::string sock;
    std::vector<std::string> ids;
    std::vector<containerState> results;
    std::size_t next = 0;  // the queue: workers take indices in order
  };
  auto f = std::make_shared<fetch>(parent, sock, order);

  auto worker = [this, f]() -> awaitable<void> {
    taskScope task;
    // All workers run on this coroutine's thread, so taking the next index needs no lock.
    while (f->next < f->ids.size() && !f->ctx.done()) {
      // The index is taken before the co_await; otherwise another worker could pick the same
      // container during the suspension.
      std::size_t i = f->next++;
      f->results[i] = co_await inspectContainer(f->ctx, f->sock, f->ids[i]);
    }
  };

  auto ex = co_await asio::this_coro::executor;
  std::size_t workers = std::min(order.size(), maxWorkers);
  if (workers > 0) {
    using op = decltype(asio::co_spawn(ex, worker(), asio::deferred));
    std::vector<op> ops;
    ops.reserve(workers);
    // Deferred operations start only when the group is awaited, and wait_for_all returns once
    // every worker has finished, so the results are complete below.
    for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  f->ctx.cancel();  // release the derived context
  // Only the figures from the statistics are dropped; state, health and start time come from
  // inspect and remain valid.
  if (engine && !engineMeasuresContainers(*engine)) {
    for (auto& r : f->results) {
      r.CPUPercent.reset();
      r.MemoryBytes.reset();
      r.MemoryLimitBytes.reset();
    }
  }

  containerSnapshot snapshot;
  for (std::size_t i = 0; i < order.size(); ++i) snapshot[order[i]] = std::move(f->results[i]);
  co_return snapshot;
}

awaitable<void> containerCollector::enrich(const context& ctx, const std::string& sock,
                                           std::vector<service>& services,
                                           std::optional<engineConfinement> engine) {
  std::vector<std::string> order;
  std::set<std::string> wanted;
  for (const auto& s : services) {
    // The limit counts distinct containers, not services. Services of containers beyond it keep
    // the values they came with.
    if (order.size() >= maxContainers) break;
    const auto& id = s.Origin->ContainerID;
    if (id.empty() || !s.Container || wanted.contains(id)) continue;
    wanted.insert(id);
    order.push_back(id);
  }

  // With no containers left, the cache and the CPU history are dropped, unless a fetch is running,
  // whose keep step will settle both.
  if (order.empty()) {
    flight_.locked([&](bool fetching) {
      if (fetching) return;
      cache_.reset();
      cacheUntil_.reset();
      std::lock_guard lock(mu_);
      prev_.clear();
    });
    co_return;
  }
  if (ctx.done()) co_return;

  using shared = std::shared_ptr<const containerSnapshot>;
  // Runs under the flight's lock. A snapshot that holds more than the wanted IDs is a hit, while
  // one new container forces a fetch of the whole list.
  auto lookup = [&]() -> std::optional<shared> {
    bool hit = cache_ && cacheSock_ == sock && cacheUntil_ && now_() < *cacheUntil_ &&
               std::all_of(order.begin(), order.end(), [&](const std::string& id) { return cache_->contains(id); });
    if (hit) return cache_;
    return std::nullopt;
  };
  auto fetch = [&]() -> awaitable<shared> {
    co_return std::make_shared<const containerSnapshot>(co_await fetchSnapshot(ctx, sock, order, engine));
  };
  auto keep = [&](const shared& snapshot) {
    // A request that ended early may have left blank entries, which must not be served to others.
    // The 4-second budget belongs to a derived context, so running out of it does not prevent
    // caching.
    if (ctx.done()) return;
    cache_ = snapshot;
    cacheSock_ = sock;
    cacheUntil_ = now_() + snapshotLifetime;
    std::lock_guard lock(mu_);
    // Forgets containers outside this request's list, so the history does not grow as containers
    // come and go.
    std::erase_if(prev_, [&](const auto& kv) { return !wanted.contains(kv.first); });
  };
  // The result is empty when ctx ends while another caller's fetch is awaited; the services then
  // stay unchanged.
  auto op = flight_.get(ctx, lookup, fetch, keep);
  // The snapshot is never changed in place, so it is read without the lock.
  if (auto snapshot = co_await std::move(op)) applyContainerSnapshot(services, **snapshot);
}

}  // namespace tidewharf
