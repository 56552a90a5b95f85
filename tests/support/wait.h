// Waiting in tests for a state instead of for a time. A test that sleeps
// for a fixed time and then expects a state fails when the machine is slow
// (a sanitizer build on two busy cores); one that waits for the state with
// a generous limit only takes longer there, and still fails, with its own
// message, when the state never comes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

namespace testsupport {

using namespace std::chrono_literals;

// Polls condition until it holds (true) or limit has passed (false).
inline bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s,
                    std::chrono::milliseconds step = 5ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// Holds each thread that arrives until `size` threads are there together,
// so that a burst of calls is under way at once however slowly its threads
// start; then the next `size` arrivals form the next group. Meant for the
// handlers of a substitute server, which run on a thread per connection.
// A group that is not complete within the limit lets its members go, so
// that a broken test fails on what it checks instead of hanging.
class Gathering {
 public:
  explicit Gathering(size_t size, std::chrono::milliseconds limit = 20s)
      : size_(size), limit_(limit) {}

  // True when the caller's group was complete, false when the limit passed.
  bool arriveAndWait() {
    std::unique_lock lock(mu_);
    const size_t group = arrived_++ / size_;
    const size_t complete = (group + 1) * size_;
    if (arrived_ == complete) {
      gathered_.notify_all();
      return true;
    }
    return gathered_.wait_for(lock, limit_, [&] { return arrived_ >= complete; });
  }

 private:
  const size_t size_;
  const std::chrono::milliseconds limit_;
  std::mutex mu_;
  std::condition_variable gathered_;
  size_t arrived_ = 0;  // guarded by mu_
};

}  // namespace testsupport
