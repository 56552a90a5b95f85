/*
 * Settles under one mutex whether wait() or wake() came first, and posts the coroutine's
 * resumption only after that mutex is released.
 */
#include "runtime/wake_up.h"

#include <utility>

namespace runtime {

Task<void> WakeUp::wait() {
  return park([this](Parked waiter) {
    std::unique_lock lock(mu_);
    if (!woken_) {
      waiter_ = std::move(waiter);
      return;
    }
    lock.unlock();
    waiter.resumeLater();
  });
}

void WakeUp::wake() {
  Parked waiter;
  {
    std::lock_guard lock(mu_);
    if (woken_) return;
    woken_ = true;
    waiter = std::move(waiter_);
  }
  waiter.resumeLater();
}

}  // namespace runtime
