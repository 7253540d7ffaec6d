#pragma once
// Drives a coroutine from a plain test: a fresh one-thread io_context runs it, and whatever it
// spawned, to completion; an exception that escaped it is rethrown here.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <concepts>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace tidewharf::testing {

template <class T>
T runAwaitable(boost::asio::awaitable<T> op) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(op), [&](std::exception_ptr e, T v) {
    error = e;
    if (!e) out.emplace(std::move(v));
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

void runAwaitable(boost::asio::awaitable<void> op);

// The same for a callable that makes the coroutine (a lambda coroutine whose captures must
// live while it runs: the callable outlives the run).
template <class F>
  requires std::invocable<F&>
auto runAwaitable(F&& make) {
  return runAwaitable(make());
}

}  // namespace tidewharf::testing
