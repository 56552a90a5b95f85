// Runs a DMS call to its end from a test's own thread: the call is a
// coroutine, and the transport performs exchanges only when awaited on one
// of its loops, so the call is started on the first of the loops it runs
// on and the test's thread waits for its outcome.
//
// The call may hold the client or transport by reference only: the test
// keeps them alive until sync returns, and destroys them on its own thread
// (their destructors hand work to the loops and wait for it, which a loop
// thread must not do for itself).
#pragma once

#include <utility>

#include "runtime/event_loops.h"

namespace testsupport {

template <typename T>
T sync(runtime::EventLoops& loops, runtime::Task<T> call) {
  return runtime::blockOn(loops.at(0), std::move(call));
}

// On the loops of owner (a tarvik::Client).
template <typename Owner, typename T>
requires requires(const Owner& owner) {
  owner.loops();
}
T sync(const Owner& owner, runtime::Task<T> call) {
  return sync(owner.loops(), std::move(call));
}

}  // namespace testsupport
