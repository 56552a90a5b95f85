/*
 * Sets glibc's limits at start and later gives free memory back, through tcmalloc's functions
 * where dlsym finds them. HeapRelease picks the moment: exchanges leave a running count and an end
 * time in their loop's slot, and tick() reads all slots. released_ links the two sides: an
 * exchange clears it, a release sets it.
 */
#include "runtime/allocator_policy.h"

#include <dlfcn.h>
#include <malloc.h>

namespace runtime {

void tuneAllocator() {
  constexpr int kOwnMappingFrom = 1 << 20;
  constexpr int kKeptWhileBusy = 64 << 20;
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, kOwnMappingFrom);
  mallopt(M_TRIM_THRESHOLD, kKeptWhileBusy);
}

void makeRoomForLargeBlock(size_t bytes) {
  if (bytes < kLargeBlock) return;
  using ReleaseToSystem = void (*)(size_t);
  // Resolved once; null without tcmalloc.
  static const ReleaseToSystem release =
      reinterpret_cast<ReleaseToSystem>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseToSystem"));
  if (release != nullptr) release(bytes);
}

HeapRelease::HeapRelease(size_t loops, Clock::duration quiet)
    : tcmallocRelease_(
          reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "MallocExtension_ReleaseFreeMemory"))),
      quiet_(quiet),
      slots_(std::make_unique<Slot[]>(loops)),
      count_(loops) {}

void HeapRelease::exchangeStarted(size_t loop) {
  Slot& slot = slots_[loop];
  slot.active.store(slot.active.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  // Read first: a shared line that is only read stays in every core's cache.
  if (released_.load(std::memory_order_relaxed)) {
    released_.store(false, std::memory_order_relaxed);
  }
}

void HeapRelease::exchangeEnded(size_t loop, Clock::time_point now) {
  Slot& slot = slots_[loop];
  // Must follow an exchangeStarted() on the same loop; a count left above zero holds back the
  // release.
  slot.active.store(slot.active.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
  slot.lastEnd.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

bool HeapRelease::tick(size_t, Clock::time_point now) {
  if (released_.load(std::memory_order_relaxed)) return false;
  Clock::rep lastEnd = 0;
  for (size_t i = 0; i < count_; ++i) {
    if (slots_[i].active.load(std::memory_order_relaxed) > 0) return true;
    lastEnd = std::max(lastEnd, slots_[i].lastEnd.load(std::memory_order_relaxed));
  }
  // With quiet_ at 1 s and the last end at 10.0 s, a tick at 10.6 s returns true and one at 11.0 s
  // releases.
  if (now - Clock::time_point(Clock::duration(lastEnd)) < quiet_) return true;
  bool expected = false;
  // Several loops may get here together; one wins the exchange and releases.
  if (released_.compare_exchange_strong(expected, true, std::memory_order_relaxed)) {
    if (tcmallocRelease_ != nullptr) {
      tcmallocRelease_();
    } else {
      malloc_trim(0);
    }
  }
  return false;
}

}  // namespace runtime
