// A coroutine parked until some party lets it go on: the one place where a
// completion handler is kept now and called later. A party on the
// coroutine's own loop holds the Parked and resumes it in place (a DMS
// connection handing its idle read over to the exchange that took it);
// parties on other loops or threads go through WakeUp (wake_up.h), which
// holds a Parked under its lock and resumes it through the coroutine's
// executor.
//
//   co_await park([&](Parked parked) { waiting_ = std::move(parked); });
//   ...
//   waiting_.resume();  // later, on the same loop: the coroutine goes on
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <utility>

#include "runtime/event_loops.h"

namespace runtime {

// A parked coroutine, or nothing. Move-only, used by one thread at a time.
// The handler is kept in memory from Asio's recycling allocator, which
// reuses the blocks of earlier handlers of the same loop thread: parking on
// a busy loop seldom reaches the heap, and takes no lock. Asio's cancellation slots do not
// reach a parked coroutine: whoever parks it arranges how a cancelled wait
// ends (the connection closes its socket, the answer budget wakes the
// waiter). Destroyed while it holds a coroutine, the coroutine never
// resumes.
class Parked {
 public:
  Parked() = default;
  Parked(Parked&& other) noexcept = default;
  Parked& operator=(Parked&& other) noexcept {
    executor_ = std::move(other.executor_);
    // Boost 1.81's any_completion_handler cannot be move-assigned; swapped
    // in, the old handler goes with the temporary.
    Resume(std::move(other.resume_)).swap(resume_);
    return *this;
  }
  Parked(const Parked&) = delete;
  Parked& operator=(const Parked&) = delete;

  // True while it holds a coroutine that has not been resumed.
  explicit operator bool() const { return static_cast<bool>(resume_); }

  // Resumes the coroutine inside the caller, which must run on the
  // coroutine's own loop, and not within park's keep (the coroutine is
  // still being suspended there). The Parked is empty before the coroutine
  // runs, so the coroutine may destroy it. Nothing when empty.
  void resume() {
    if (!resume_) return;
    Resume resume(std::move(resume_));
    executor_ = {};
    std::move(resume)();
  }

  // Resumes the coroutine through its own executor, never inside the
  // caller. Safe from any thread; nothing when empty.
  void resumeLater() {
    if (!resume_) return;
    asio::any_io_executor executor = std::move(executor_);
    asio::post(executor, [resume = std::move(resume_)]() mutable { std::move(resume)(); });
  }

 private:
  using Resume = asio::any_completion_handler<void()>;

  template <typename Keep>
  friend Task<void> park(Keep keep);

  template <typename Handler>
  explicit Parked(Handler handler)
      : executor_(asio::get_associated_executor(handler)), resume_(std::move(handler)) {}

  asio::any_io_executor executor_;  // the coroutine's
  Resume resume_;
};

// Suspends the awaiting coroutine and hands it to keep (called with a
// Parked once the coroutine is suspended), which holds it until it is to go
// on, or calls resumeLater at once. Completes when the Parked is resumed.
// keep is called on the awaiting coroutine's thread.
template <typename Keep>
Task<void> park(Keep keep) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [keep = std::move(keep)](auto handler) mutable { keep(Parked(std::move(handler))); },
      asio::use_awaitable);
}

}  // namespace runtime
