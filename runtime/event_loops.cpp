/*
 * Runs one io_context per thread and hands the loops out in turn.
 */
#include "runtime/event_loops.h"

#include <sched.h>

#include <algorithm>

namespace runtime {

EventLoops::EventLoops(size_t count) {
  count = std::max<size_t>(count, 1);
  loops_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto loop = std::make_unique<Loop>();
    // Keeps run() from returning while the loop has nothing to do.
    loop->work.emplace(loop->context.get_executor());
    loops_.push_back(std::move(loop));
  }
  // Threads start only once loops_ is complete, so none runs while it still grows.
  for (auto& loop : loops_) {
    loop->thread = std::thread([context = &loop->context] { context->run(); });
  }
}

EventLoops::~EventLoops() {
  // All loops are told to stop before the first join, so they wind down side by side.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->context.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

size_t EventLoops::defaultCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    return std::max(1, CPU_COUNT(&cpus));
  }
  // hardware_concurrency() may return 0 when the number is unknown, hence the lower bound.
  return std::max(1u, std::thread::hardware_concurrency());
}

size_t EventLoops::nextIndex() {
  // With three loops: 0, 1, 2, 0. Relaxed order is enough, as only the number itself matters.
  return nextLoop_.fetch_add(1, std::memory_order_relaxed) % loops_.size();
}

std::optional<size_t> EventLoops::indexOfContext(const asio::execution_context* context) const {
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (&loops_[i]->context == context) return i;
  }
  return std::nullopt;
}

bool EventLoops::onLoopThread() const {
  const auto self = std::this_thread::get_id();
  return std::ranges::any_of(loops_,
                             [&](const auto& loop) { return loop->thread.get_id() == self; });
}

}  // namespace runtime
