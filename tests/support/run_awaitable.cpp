/*
 * Overload for coroutines without a value: the completion handler keeps the exception until run()
 * has drained the context.
 */
#include "run_awaitable.hpp"

namespace tidewharf::testing {

void runAwaitable(boost::asio::awaitable<void> op) {
  boost::asio::io_context io;
  std::exception_ptr error;
  boost::asio::co_spawn(boost::asio::make_strand(io), std::move(op), [&](std::exception_ptr e) { error = e; });
  io.run();
  if (error) std::rethrow_exception(error);
}

}  // namespace tidewharf::testing
