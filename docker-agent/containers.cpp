#include "containers.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include <cctype>
#include <set>

#include "docker.hpp"
#include "system.hpp"

namespace tidewharf {

namespace {

// Limits at or above this mean "unlimited" (engines report huge page-aligned maxima).
constexpr std::uint64_t unlimitedMemory = std::uint64_t{1} << 60;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    bool keep = std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' || c == '&' ||
                c == '+' || c == ':' || c == '=' || c == '@';
    if (keep && c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::uint64_t memoryWithoutCache(const memoryStats& m) {
  for (const char* key : {"inactive_file", "total_inactive_file", "cache"}) {
    auto it = m.Stats.find(key);
    if (it != m.Stats.end() && it->second < m.Usage) return m.Usage - it->second;
  }
  return m.Usage;
}

void applyContainerSnapshot(std::vector<service>& services, const containerSnapshot& snapshot) {
  for (auto& s : services) {
    if (!s.Container) continue;
    auto it = snapshot.find(s.ContainerID);
    if (it == snapshot.end()) continue;
    const containerState& e = it->second;
    containerState& c = *s.Container;
    if (!e.State.empty()) c.State = e.State;
    if (!e.Health.empty()) c.Health = e.Health;
    if (!e.StartedAt.empty()) c.StartedAt = e.StartedAt;
    if (e.RestartCount) c.RestartCount = e.RestartCount;
    if (e.CPUPercent) c.CPUPercent = e.CPUPercent;
    if (e.MemoryBytes) c.MemoryBytes = e.MemoryBytes;
    if (e.MemoryLimitBytes) c.MemoryLimitBytes = e.MemoryLimitBytes;
  }
}

containerCollector::containerCollector() : containerCollector([] { return steadyClock::now(); }) {}

containerCollector::containerCollector(clockFn now) : now_(std::move(now)) {}

std::optional<cpuSampleKey> containerCollector::lastSample(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = prev_.find(id);
  if (it == prev_.end()) return std::nullopt;
  return it->second;
}

std::size_t containerCollector::historySize() const {
  std::lock_guard lock(mu_);
  return prev_.size();
}

std::optional<double> containerCollector::cpuPercent(const std::string& id, const containerStats& stats) {
  const auto& cur = stats.CPUStats;
  std::lock_guard lock(mu_);
  std::optional<cpuSampleKey> previous;
  if (auto it = prev_.find(id); it != prev_.end()) previous = it->second;
  prev_[id] = cpuSampleKey{cur.CPUUsage.TotalUsage, cur.SystemCPUUsage};
  if (!previous && stats.PreCPUStats.SystemCPUUsage != 0)
    previous = cpuSampleKey{stats.PreCPUStats.CPUUsage.TotalUsage, stats.PreCPUStats.SystemCPUUsage};
  if (!previous || previous->system >= cur.SystemCPUUsage || cur.CPUUsage.TotalUsage < previous->total)
    return std::nullopt;
  double cpus = cur.OnlineCPUs == 0 ? 1.0 : static_cast<double>(cur.OnlineCPUs);
  double used = static_cast<double>(cur.CPUUsage.TotalUsage - previous->total);
  double elapsed = static_cast<double>(cur.SystemCPUUsage - previous->system);
  return round(used / elapsed * cpus * 100, 1);
}

awaitable<containerState> containerCollector::inspectContainer(const context& ctx, const std::string& sock,
                                                               const std::string& id) {
  containerState st;
  const std::string base = "/containers/" + escapePathSegment(id);

  containerInspect inspect;
  if (co_await engineGet(ctx, sock, base + "/json", inspect)) {
    st.RestartCount = inspect.RestartCount;
    st.State = inspect.State.Status;
    st.StartedAt = inspect.State.StartedAt;
    if (!inspect.State.Health)
      st.Health = "none";
    else if (!inspect.State.Health->Status.empty())
      st.Health = lower(inspect.State.Health->Status);
  }

  containerStats stats;
  if (co_await engineGet(ctx, sock, base + "/stats?stream=false&one-shot=true", stats)) {
    st.CPUPercent = cpuPercent(id, stats);
    if (stats.MemoryStats.Usage != 0) st.MemoryBytes = memoryWithoutCache(stats.MemoryStats);
    if (stats.MemoryStats.Limit > 0 && stats.MemoryStats.Limit < unlimitedMemory)
      st.MemoryLimitBytes = stats.MemoryStats.Limit;
  }
  co_return st;
}

awaitable<containerSnapshot> containerCollector::fetchSnapshot(const context& parent, const std::string& sock,
                                                               const std::vector<std::string>& order) {
  // Shared with the workers, so nothing they touch lives in this frame.
  struct fetch {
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
    for (std::size_t w = 0; w < workers; ++w) ops.push_back(asio::co_spawn(ex, worker(), asio::deferred));
    co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  }
  f->ctx.cancel();  // release the derived context

  containerSnapshot snapshot;
  for (std::size_t i = 0; i < order.size(); ++i) snapshot[order[i]] = std::move(f->results[i]);
  co_return snapshot;
}

awaitable<void> containerCollector::enrich(const context& ctx, const std::string& sock,
                                           std::vector<service>& services) {
  std::vector<std::string> order;
  std::set<std::string> wanted;
  for (const auto& s : services) {
    if (order.size() >= maxContainers) break;
    if (s.ContainerID.empty() || !s.Container || wanted.contains(s.ContainerID)) continue;
    wanted.insert(s.ContainerID);
    order.push_back(s.ContainerID);
  }

  if (order.empty()) {
    std::lock_guard lock(mu_);
    if (!inFlight_) {
      prev_.clear();
      cache_.reset();
      cacheUntil_.reset();
    }
    co_return;
  }

  while (!ctx.done()) {
    std::optional<broadcast> running;
    {
      std::unique_lock lock(mu_);
      bool hit = cache_ && cacheSock_ == sock && cacheUntil_ && now_() < *cacheUntil_ &&
                 std::all_of(order.begin(), order.end(), [&](const std::string& id) { return cache_->contains(id); });
      if (hit) {
        auto snapshot = cache_;  // never changed in place, so it is read without the lock
        lock.unlock();
        applyContainerSnapshot(services, *snapshot);
        co_return;
      }
      if (inFlight_)
        running = *inFlight_;
      else
        inFlight_ = broadcast();
    }

    if (running) {
      if (!co_await waitFor(*running, ctx)) co_return;
      continue;
    }

    // This request fetches. The guard ends the flight even if this coroutine is torn down
    // before the fetch returns, so waiters never hang on it.
    struct flightGuard {
      containerCollector* self;
      bool active = true;
      // Under mu_: clears the flight; the caller fires the returned signal after unlocking.
      std::optional<broadcast> endLocked() {
        if (!active) return std::nullopt;
        active = false;
        auto signal = std::move(self->inFlight_);
        self->inFlight_.reset();
        return signal;
      }
      ~flightGuard() {
        std::optional<broadcast> signal;
        {
          std::lock_guard lock(self->mu_);
          signal = endLocked();
        }
        if (signal) signal->fire();
      }
    } guard{this};

    auto snapshot = std::make_shared<const containerSnapshot>(co_await fetchSnapshot(ctx, sock, order));
    std::optional<broadcast> signal;
    {
      std::lock_guard lock(mu_);
      if (!ctx.done()) {
        cache_ = snapshot;
        cacheSock_ = sock;
        cacheUntil_ = now_() + snapshotLifetime;
        std::erase_if(prev_, [&](const auto& kv) { return !wanted.contains(kv.first); });
      }
      signal = guard.endLocked();
    }
    if (signal) signal->fire();
    applyContainerSnapshot(services, *snapshot);
    co_return;
  }
}

}  // namespace tidewharf
