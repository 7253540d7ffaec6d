#pragma once
// Cancellation context of a request (a cancel signal plus an optional deadline; derived
// contexts end with their parent), the one-shot broadcast signal and the single-flight cache
// built on it, the pool for blocking calls, and the count of live tasks.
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
#include <mutex>
#include <optional>
#include <utility>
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

// One fetch at a time for a value that callers on any thread share. The owner keeps the
// cached value; its fields are read and written only in the callbacks, under the lock:
//   lookup()    the cached value if it may be used (std::optional<T>), else nullopt;
//   fetch()     awaitable<T>, run by the one caller that finds no value and no fetch running;
//   keep(value) stores a fresh result (or not) before the waiting callers are woken.
// The others wait for that fetch and look again; a waiter whose ctx ends gets nullopt. The
// fetching caller gets its own result, kept or not.
template <class T>
class singleFlight {
 public:
  template <class Lookup, class Fetch, class Keep>
  awaitable<std::optional<T>> get(const context& ctx, Lookup lookup, Fetch fetch, Keep keep) {
    for (;;) {
      std::optional<T> cached;
      std::optional<broadcast> running;
      {
        std::lock_guard lock(mu_);
        cached = lookup();
        if (!cached) {
          if (flight_)
            running = *flight_;
          else
            flight_.emplace();
        }
      }
      if (cached) co_return cached;
      if (running) {
        if (!co_await waitFor(*running, ctx)) co_return std::nullopt;
        continue;
      }
      // Ends the flight on every way out, a torn-down coroutine included, so that no waiter
      // waits forever.
      landing guard{this};
      auto op = fetch();
      T value = co_await std::move(op);
      std::optional<broadcast> signal;
      {
        std::lock_guard lock(mu_);
        keep(value);
        signal = guard.endLocked();
      }
      if (signal) signal->fire();
      co_return value;
    }
  }

  // f(whether a fetch is running), under the lock.
  template <class F>
  decltype(auto) locked(F f) {
    std::lock_guard lock(mu_);
    return f(flight_.has_value());
  }

 private:
  struct landing {
    singleFlight* self;
    bool ended = false;
    // Under the lock: clears the flight; its signal is fired after unlocking.
    std::optional<broadcast> endLocked() {
      if (ended) return std::nullopt;
      ended = true;
      return std::exchange(self->flight_, std::nullopt);
    }
    ~landing() {
      std::optional<broadcast> signal;
      {
        std::lock_guard lock(self->mu_);
        signal = endLocked();
      }
      if (signal) signal->fire();
    }
  };

  std::mutex mu_;
  std::optional<broadcast> flight_;
};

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
