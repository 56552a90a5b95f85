// The program's event loops: one Asio io_context per thread, each run by a
// thread of its own. Browser connections and the DMS exchanges they cause
// run as coroutines on one of them, so that a request never changes threads.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace runtime {

// For the runtime's own declarations; users name boost::asio themselves.
namespace asio = boost::asio;

// A coroutine that runs on the loop of whoever awaits it.
template <typename T>
using Task = asio::awaitable<T>;

// The completion token of every awaited operation whose error is a value:
// co_await op(..., nothrow) gives (error_code, results...) and never throws.
inline constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// The completion condition for writing a whole answer: asio::async_write
// otherwise hands the socket at most 64 KiB per system call, so a 300 KB
// image took five calls and as many trips through the loop. Up to 1 GiB per
// call here; the kernel takes what fits in the socket's buffer.
inline constexpr auto kWriteAll = [](const boost::system::error_code& ec, size_t) -> size_t {
  return ec ? 0 : size_t{1} << 30;
};

class EventLoops {
 public:
  // Starts count loops (at least one), each on its own thread, running until
  // the EventLoops is destroyed.
  explicit EventLoops(size_t count);
  // Stops every loop and joins its thread; work still queued is dropped.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // One loop per core the process may use.
  static size_t defaultCount();

  size_t size() const { return loops_.size(); }
  asio::io_context& at(size_t index) { return loops_[index]->context; }

  // The index of the loop for the next new connection, in turn. Safe from
  // any thread.
  size_t nextIndex();

  // The index of the loop that runs executor's context, or nullopt when it
  // belongs to none of these loops.
  template <typename Executor>
  std::optional<size_t> indexOf(const Executor& executor) const {
    return indexOfContext(&executor.context());
  }

  // True when the calling thread is one of the loop threads.
  bool onLoopThread() const;

 private:
  struct Loop {
    asio::io_context context{1};  // run by exactly one thread
    // Never waited on: an I/O object makes the idle loop wait in its
    // reactor (epoll), where other threads wake it while they hold its lock.
    // Without one it waits on a condition variable, which Asio signals
    // after releasing the lock, so a loop woken by another thread's post
    // (a DMS answer handed back from the client's loop) could be destroyed
    // while that signal is still under way.
    asio::steady_timer reactor{context};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::thread thread;
  };
  std::optional<size_t> indexOfContext(const asio::execution_context* context) const;

  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<size_t> nextLoop_{0};
};

// Runs work on loop and blocks the calling thread until it has finished;
// its result, or its exception rethrown. For callers outside the loops
// (tests, command-line tools): called on a loop thread it would wait for
// itself forever.
template <typename T>
T blockOn(asio::io_context& loop, asio::awaitable<T> work) {
  return asio::co_spawn(loop, std::move(work), asio::use_future).get();
}

}  // namespace runtime
