// Runs a DMS call to its end from a test's own thread: the call is a
// coroutine, started here on an event loop of the calling thread's own (the
// client's exchanges still run on the client's loops).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "runtime/event_loops.h"

namespace testsupport {

template <typename T>
T sync(tarvik::Task<T> call) {
  boost::asio::io_context loop(1);
  // The outcome is handed over by a client loop's thread. An io_context
  // with nothing but posted work waits on a condition variable, which the
  // other thread signals after releasing the context's lock: the context
  // could then be destroyed below while that signal is still under way. An
  // I/O object makes it wait in its reactor instead, which other threads
  // wake while they hold the lock.
  const boost::asio::steady_timer reactor(loop);
  auto guard = boost::asio::make_work_guard(loop);
  auto result = boost::asio::co_spawn(loop, std::move(call), boost::asio::use_future);
  while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) loop.run_one();
  return result.get();
}

}  // namespace testsupport
