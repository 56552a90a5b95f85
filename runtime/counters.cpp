/*
 * Gives threads their counter shards in turn; the ninth shares the first.
 */
#include "runtime/counters.h"

namespace runtime {

size_t assignCounterShard() {
  static std::atomic<size_t> next{0};
  return next.fetch_add(1, std::memory_order_relaxed) % kCounterShards;
}

}  // namespace runtime
