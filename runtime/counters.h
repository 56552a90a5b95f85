// Counters that request paths bump on every request without a lock, an
// allocation or a cache line shared between threads: each thread adds to
// the slots of its own shard (threads are given shards in turn), and a
// reader sums the shards. Readers see each slot's value of some moment, not
// one instant of all slots; that is all a metrics scrape needs.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace runtime {

// Shards per counter block; more threads than this share shards (their
// adds stay correct, they only share a cache line).
inline constexpr size_t kCounterShards = 8;

// Gives the calling thread its shard; see counterShard.
size_t assignCounterShard();

// The calling thread's shard, fixed for its lifetime.
inline size_t counterShard() {
  static constinit thread_local size_t shard = kCounterShards;  // not yet given
  if (shard == kCounterShards) [[unlikely]]
    shard = assignCounterShard();
  return shard;
}

// N counters. add and total are safe from any thread at any time.
template <size_t N>
class CounterBlock {
 public:
  void add(size_t slot, uint64_t n = 1) {
    shards_[counterShard()].values[slot].fetch_add(n, std::memory_order_relaxed);
  }

  uint64_t total(size_t slot) const {
    uint64_t sum = 0;
    for (const Shard& shard : shards_) sum += shard.values[slot].load(std::memory_order_relaxed);
    return sum;
  }

  static constexpr size_t size() { return N; }

 private:
  struct alignas(64) Shard {
    std::array<std::atomic<uint64_t>, N> values{};
  };
  std::array<Shard, kCounterShards> shards_{};
};

}  // namespace runtime
