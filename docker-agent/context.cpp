/*
 * Implements the one-shot signal, the cancellation contexts built on it and the waits that race
 * the two. A waiting coroutine sleeps on a timer, and firing the signal cancels that timer through
 * the waiter's executor. Contexts form a tree in which cancelling goes down to the children, while
 * a deadline is copied to a child at its creation and checked against the clock. Callbacks and
 * child contexts are called only after the mutex is released.
 */
#include "context.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <map>
#include <mutex>
#include <vector>

namespace tidewharf {

// ---- broadcast ----

struct broadcast::state {
  std::mutex mu;
  bool fired = false;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::function<void()>> waiters;
};

broadcast::broadcast() : s_(std::make_shared<state>()) {}

// The waiters are moved out under the lock and called outside it, so a callback may take the mutex
// itself. A second call finds fired set and does nothing.
void broadcast::fire() const {
  std::map<std::uint64_t, std::function<void()>> wake;
  {
    std::lock_guard lock(s_->mu);
    if (s_->fired) return;
    s_->fired = true;
    wake.swap(s_->waiters);
  }
  for (auto& [id, fn] : wake) fn();
}

bool broadcast::fired() const {
  std::lock_guard lock(s_->mu);
  return s_->fired;
}

awaitable<void> broadcast::wait() const { return waitUntil(asio::steady_timer::time_point::max()); }

// One timer, set to the time limit and cancelled by the signal: the context's wait, without
// racing two waits (each a coroutine of its own) against each other.
awaitable<void> broadcast::waitUntil(steadyClock::time_point limit) const {
  auto ex = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(ex, limit);
  std::uint64_t id;
  {
    std::lock_guard lock(s_->mu);
    // Checked under the same lock that registers the waiter; a signal fired between the two steps
    // would otherwise be missed.
    if (s_->fired) co_return;
    id = s_->nextId++;
    // Weak, so that a wake-up arriving after the wait has ended finds no timer and does nothing.
    std::weak_ptr<asio::steady_timer> weak = timer;
    s_->waiters.emplace(id, [ex, weak] {
      asio::post(ex, [weak] {
        if (auto t = weak.lock()) t->cancel();
      });
    });
  }
  // Removes the callback on every way out, also when the coroutine is destroyed while suspended.
  // After fire() the entry is already gone and the erase does nothing.
  struct unregister {
    std::shared_ptr<state> s;
    std::uint64_t id;
    ~unregister() {
      std::lock_guard lock(s->mu);
      s->waiters.erase(id);
    }
  } guard{s_, id};
  // as_tuple delivers the timer's cancellation as a value; without it each wake-up by the signal
  // would throw.
  co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
}

// ---- context ----

struct context::state {
  std::mutex mu;
  bool cancelled = false;
  std::optional<steadyClock::time_point> deadline;
  broadcast ended;  // fired on cancel (deadlines are checked by time)
  // Weak, so a long-lived parent does not keep finished children alive.
  std::vector<std::weak_ptr<state>> children;

  // The flag is set and the list taken under the lock, then the children are cancelled without it,
  // so parent and child mutexes are not held together here.
  void cancel() {
    std::vector<std::weak_ptr<state>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      kids.swap(children);
    }
    ended.fire();
    for (auto& k : kids)
      if (auto c = k.lock()) c->cancel();
  }
};

context context::background() { return context(std::make_shared<state>()); }

context context::withCancel() const {
  auto child = std::make_shared<state>();
  bool parentCancelled;
  {
    std::lock_guard lock(s_->mu);
    child->deadline = s_->deadline;
    parentCancelled = s_->cancelled;
    if (!parentCancelled) {
      // Drops children that no longer exist, or the list of a long-lived parent would grow with
      // each derived context.
      std::erase_if(s_->children, [](const std::weak_ptr<state>& w) { return w.expired(); });
      s_->children.push_back(child);
    }
  }
  // A child of a cancelled parent is not in its list, so nothing would cancel it later.
  if (parentCancelled) child->cancel();
  return context(child);
}

context context::withTimeout(steadyClock::duration d) const {
  context c = withCancel();
  auto at = steadyClock::now() + d;
  std::lock_guard lock(c.s_->mu);
  // A timeout can only shorten: with 2 s left on the parent, withTimeout(4 s) still ends after 2
  // s.
  if (!c.s_->deadline || at < *c.s_->deadline) c.s_->deadline = at;
  return c;
}

void context::cancel() const { s_->cancel(); }

bool context::done() const {
  std::lock_guard lock(s_->mu);
  return s_->cancelled || (s_->deadline && steadyClock::now() >= *s_->deadline);
}

std::optional<steadyClock::time_point> context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

// Cancellation takes precedence over a passed deadline. Ask only after the context has ended, as a
// running one also yields the deadline error.
Error context::err() const {
  std::lock_guard lock(s_->mu);
  if (!s_->cancelled && s_->deadline && steadyClock::now() >= *s_->deadline)
    return Error{"context deadline exceeded", errorKind::timedOut, 0};
  if (s_->cancelled) return Error{"context canceled", errorKind::cancelled, 0};
  return Error{"context deadline exceeded", errorKind::timedOut, 0};
}

awaitable<void> context::wait() const {
  return s_->ended.waitUntil(deadline().value_or(asio::steady_timer::time_point::max()));
}

awaitable<bool> waitFor(const broadcast& s, const context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (s.fired()) co_return true;
  if (ctx.done()) co_return false;
  auto r = co_await (s.wait() || ctx.wait());
  // The wait can also complete without the signal, so winning the race is not enough and fired()
  // decides.
  co_return r.index() == 0 && s.fired();
}

awaitable<bool> sleepFor(steadyClock::duration d, const context& ctx) {
  using namespace asio::experimental::awaitable_operators;
  if (ctx.done()) co_return false;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto r = co_await (timer.async_wait(asio::as_tuple(asio::use_awaitable)) || ctx.wait());
  // If the timer and the end of the context coincide, the context wins and the result is false.
  co_return r.index() == 0 && !ctx.done();
}

asio::thread_pool& blockingPool() {
  // Created on first use; with two threads, a third blocking call waits until one of them is free.
  static asio::thread_pool pool(2);
  return pool;
}

namespace {
std::atomic<std::int64_t> tasks{1};  // the main thread
}

// Relaxed order is enough, as the count is not used to synchronise other data.
std::int64_t liveTasks() { return tasks.load(std::memory_order_relaxed); }
taskScope::taskScope() { tasks.fetch_add(1, std::memory_order_relaxed); }
taskScope::~taskScope() { tasks.fetch_sub(1, std::memory_order_relaxed); }

}  // namespace tidewharf
