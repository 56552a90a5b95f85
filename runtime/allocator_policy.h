// How the process's memory comes and goes, in one place: the settings made
// at start, and the release of free heap memory once the DMS traffic has
// paused.
//
// The viewer program runs on tcmalloc (linked in); tests and tools that use
// this library run on glibc's allocator. Which one is in the process is
// found at run time, so that the library links neither.
//
// tcmalloc: small blocks come from per-thread caches, so the event loops
// share no lock; free pages stay with tcmalloc while busy and go back to the
// system once the DMS traffic has paused (HeapRelease). A block of a
// megabyte and more (a large page image) is made only after as much free
// memory went back to the system (makeRoomForLargeBlock): under a stream
// of large answers tcmalloc would otherwise keep the freed ones resident
// beside the new ones, past the bound on answer bytes held at once.
//
// glibc:
// - Page images of a megabyte and more get mappings of their own, returned
//   to the system when freed. By default glibc raises this threshold to the
//   largest block freed so far, after which every later large answer body
//   lands in a heap and stays resident there.
// - Smaller bodies (a 300 KB page image, the page that carries it) come from
//   the heap. By default the heap hands its free top back as soon as it
//   passes 128 KiB, so under load every request faulted its body's pages in
//   afresh (about 75 faults for a 300 KB image, most of the CPU of such a
//   request). The heap keeps up to 64 MiB of free top while busy; the DMS
//   transport gives the free memory back once its exchanges have paused for
//   a second (HeapRelease).
// - One heap for all threads: malloc_trim can give back the free top only of
//   the main heap; per-thread heaps would keep theirs. Small blocks still come
//   from per-thread caches without the heap's lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>

namespace runtime {

// Makes glibc's settings above (tcmalloc ignores them). Call once at start,
// before the first thread.
void tuneAllocator();

// Blocks from this size on are large: glibc maps them on their own, and
// makeRoomForLargeBlock gives tcmalloc's free memory back for them.
inline constexpr size_t kLargeBlock = size_t{1} << 20;

// Called before a block of bytes is made: for a large block under tcmalloc,
// gives at least that much of its free memory back to the system, so that
// the block takes pages given back rather than adding to free pages that
// stay resident. Nothing otherwise. Safe from any thread.
void makeRoomForLargeBlock(size_t bytes);

// Gives the free memory back (tcmalloc's release, else malloc_trim) once no
// DMS exchange has run for the quiet period, once per pause. Each event loop
// reports its own exchanges and asks from its periodic tick, so that the hot
// path touches only its loop's own counters: no lock, no shared write per
// exchange.
class HeapRelease {
 public:
  using Clock = std::chrono::steady_clock;

  HeapRelease(size_t loops, Clock::duration quiet);

  // On loop's thread.
  void exchangeStarted(size_t loop);
  void exchangeEnded(size_t loop, Clock::time_point now);

  // On loop's thread, from its tick: releases the memory when every loop
  // has been quiet long enough. True while a release is still due, so that
  // the tick keeps running for it.
  bool tick(size_t loop, Clock::time_point now);

 private:
  // One per loop, each on a cache line of its own: written only by its loop.
  struct alignas(64) Slot {
    std::atomic<long> active{0};
    std::atomic<Clock::rep> lastEnd{0};  // time_since_epoch of the last end
  };
  // tcmalloc's MallocExtension_ReleaseFreeMemory when tcmalloc is the
  // process's allocator, else null.
  void (*tcmallocRelease_)();
  const Clock::duration quiet_;
  std::unique_ptr<Slot[]> slots_;
  size_t count_;
  // Set once the memory went back; cleared by the next exchange.
  std::atomic<bool> released_{true};
};

}  // namespace runtime
