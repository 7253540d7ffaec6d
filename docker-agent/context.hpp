#pragma once
// Cancellation context of a request (a cancel signal plus an optional deadline; derived
// contexts end with their parent), the one-shot broadcast signal used for single flight,
// the pool for blocking calls, and the count of live tasks.
//
// Coroutines that use these run on an io_context that one thread runs (each connection's
// worker), and a wake-up from any other thread (a fired signal, the blocking pool, a freed
// engine connection) is posted to the waiter's own executor: the waiter resumes on its own
// thread and never races with itself.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "error.hpp"

namespace tidewharf {

namespace asio = boost::asio;
using asio::awaitable;
using steadyClock = std::chrono::steady_clock;

// Fired once; wakes every waiter, present and future.
class broadcast {
 public:
  broadcast();
  void fire() const;
  bool fired() const;
  // Completes when the signal fires, or when the awaiting operation is cancelled
  // (as the loser of an || race); callers that need to know check fired().
  awaitable<void> wait() const;
  // Like wait(), and completes at limit at the latest.
  awaitable<void> waitUntil(steadyClock::time_point limit) const;

 private:
  struct state;
  std::shared_ptr<state> s_;
};

class context {
 public:
  // A root context that never ends unless cancelled.
  static context background();

  // A child that also ends after d (or at the parent's deadline if that is earlier).
  context withTimeout(steadyClock::duration d) const;
  // A child that ends when cancel() is called on it or when the parent ends.
  context withCancel() const;

  void cancel() const;
  // Cancelled, or past the deadline.
  bool done() const;
  std::optional<steadyClock::time_point> deadline() const;
  // Why the context ended: "context canceled" (kind cancelled) or "context deadline exceeded"
  // (kind timedOut).
  Error err() const;
  // Completes when the context ends.
  awaitable<void> wait() const;

 private:
  struct state;
  explicit context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;
};

// Runs op unless ctx ends first; then op is cancelled and ctx.err() is the result.
template <class T>
awaitable<Result<T>> runWith(const context& ctx, awaitable<Result<T>> op) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.done()) co_return std::unexpected(ctx.err());
  auto r = co_await (std::move(op) || ctx.wait());
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return std::unexpected(ctx.err());
}

// Waits for a signal or the end of ctx; true when the signal fired.
awaitable<bool> waitFor(const broadcast& s, const context& ctx);

// Waits d, or until ctx ends; true when the full time passed.
awaitable<bool> sleepFor(steadyClock::duration d, const context& ctx);

// The small pool on which blocking calls (statfs, chown) run.
asio::thread_pool& blockingPool();

// Runs f() on the blocking pool and resumes on the caller's executor with its result.
template <class F>
auto offload(F f) -> awaitable<decltype(f())> {
  using R = decltype(f());
  // Named locals, not temporaries in the co_await operand: GCC 12 destroys such a lambda
  // twice (a double free of whatever f captured).
  auto task = [f = std::move(f)]() mutable -> awaitable<R> { co_return f(); };
  auto op = asio::co_spawn(blockingPool(), std::move(task), asio::use_awaitable);
  co_return co_await std::move(op);
}

// Count of live tasks (connection and request coroutines, workers, threads) for diagnostics.
std::int64_t liveTasks();
class taskScope {
 public:
  taskScope();
  ~taskScope();
  taskScope(const taskScope&) = delete;
  taskScope& operator=(const taskScope&) = delete;
};

}  // namespace tidewharf
