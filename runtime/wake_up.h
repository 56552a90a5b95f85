// The one way a coroutine waits for another party, on any loop or thread, to
// let it go on: a one-shot wake-up. The waiting coroutine always resumes on
// its own executor, never inside the caller of wake(), so that a party that
// wakes others under its own lock or on another loop runs none of their code.
//
//   auto wake = std::make_shared<WakeUp>();
//   queue.push_back(wake);            // under the waker's lock
//   co_await wake->wait();            // returns once wake() was called
//
// wake() may come before, during or after wait(); the first call counts,
// later ones do nothing. Safe from any thread. Hold it in a shared_ptr
// shared by the waiter and the waker: either may be the last to let go.
// A party on the waiter's own loop that needs no lock parks the coroutine
// itself (parked.h).
#pragma once

#include <mutex>

#include "runtime/event_loops.h"
#include "runtime/parked.h"

namespace runtime {

class WakeUp {
 public:
  WakeUp() = default;
  WakeUp(const WakeUp&) = delete;
  WakeUp& operator=(const WakeUp&) = delete;

  // Completes once wake() has been called; at once (through the executor)
  // when it was called already. One waiter at a time.
  Task<void> wait();
  // Lets the waiter go on, now or as soon as it waits.
  void wake();

 private:
  std::mutex mu_;
  bool woken_ = false;  // guarded by mu_
  Parked waiter_;       // guarded by mu_
};

}  // namespace runtime
