// The runtime library on its own (the program links nothing above it): the
// sharded counters under concurrent adds, the event loops' contracts, where
// a parked or woken coroutine goes on, and when HeapRelease gives memory
// back.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/allocator_policy.h"
#include "runtime/counters.h"
#include "runtime/event_loops.h"
#include "runtime/parked.h"
#include "runtime/wake_up.h"

namespace runtime {
namespace {

TEST(CounterBlock, SumsEveryAddFromMoreThreadsThanShards) {
  constexpr size_t kThreads = kCounterShards + 4;  // some threads share a shard
  constexpr uint64_t kAddsPerThread = 20000;
  CounterBlock<3> counters;
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&counters, t] {
      for (uint64_t i = 0; i < kAddsPerThread; ++i) {
        counters.add(0);
        counters.add(2, t + 1);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(counters.total(0), kThreads * kAddsPerThread);
  EXPECT_EQ(counters.total(1), 0u);
  // sum of (t + 1) over the threads, each kAddsPerThread times
  EXPECT_EQ(counters.total(2), kAddsPerThread * kThreads * (kThreads + 1) / 2);
}

TEST(CounterBlock, ThreadKeepsItsShard) {
  const size_t first = counterShard();
  EXPECT_LT(first, kCounterShards);
  EXPECT_EQ(counterShard(), first);
}

// A coroutine on one of the loops: which loop it found itself on, and
// whether it ran on that loop's thread, before and after giving way.
struct Placement {
  std::optional<size_t> before;
  std::optional<size_t> after;
  bool onLoopThread = false;
  std::thread::id threadBefore, threadAfter;
};

Task<Placement> placement(EventLoops& loops) {
  Placement seen;
  auto executor = co_await asio::this_coro::executor;
  seen.before = loops.indexOf(executor);
  seen.threadBefore = std::this_thread::get_id();
  seen.onLoopThread = loops.onLoopThread();
  co_await asio::post(executor, asio::use_awaitable);
  seen.after = loops.indexOf(co_await asio::this_coro::executor);
  seen.threadAfter = std::this_thread::get_id();
  co_return seen;
}

TEST(EventLoops, TaskStaysOnTheLoopItWasStartedOn) {
  EventLoops loops(3);
  ASSERT_EQ(loops.size(), 3u);
  std::set<std::thread::id> threads;
  for (size_t i = 0; i < loops.size(); ++i) {
    const Placement seen = blockOn(loops.at(i), placement(loops));
    EXPECT_EQ(seen.before, i);
    EXPECT_EQ(seen.after, i);
    EXPECT_TRUE(seen.onLoopThread);
    EXPECT_EQ(seen.threadBefore, seen.threadAfter);
    threads.insert(seen.threadBefore);
  }
  EXPECT_EQ(threads.size(), loops.size()) << "each loop runs on a thread of its own";
  EXPECT_FALSE(loops.onLoopThread());
  asio::io_context elsewhere;
  EXPECT_EQ(loops.indexOf(elsewhere.get_executor()), std::nullopt);
}

TEST(EventLoops, NextIndexTakesTheLoopsInTurn) {
  EventLoops loops(3);
  std::vector<size_t> order;
  for (int i = 0; i < 7; ++i) order.push_back(loops.nextIndex());
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 0, 1, 2, 0}));
  EXPECT_EQ(EventLoops(0).size(), 1u) << "at least one loop";
  EXPECT_GE(EventLoops::defaultCount(), 1u);
}

TEST(EventLoops, BlockOnRethrowsTheTasksException) {
  EventLoops loops(1);
  auto failing = []() -> Task<int> {
    throw std::runtime_error("kaputt");
    co_return 0;
  };
  EXPECT_THROW(blockOn(loops.at(0), failing()), std::runtime_error);
  auto answering = []() -> Task<int> { co_return 42; };
  EXPECT_EQ(blockOn(loops.at(0), answering()), 42);
}

// Whether a waiting coroutine had gone on when the call that let it go
// returned, and once its loop had run what was queued behind that call.
struct Resumed {
  bool insideTheCall = false;
  bool afterwards = false;
};

// Starts a coroutine on the current loop that awaits wait(), lets it reach
// the wait, then calls letGo from this loop.
template <typename Wait, typename LetGo>
Task<Resumed> resumedBy(Wait wait, LetGo letGo) {
  const auto executor = co_await asio::this_coro::executor;
  bool resumed = false;
  auto waiter = [&]() -> Task<void> {
    co_await wait();
    resumed = true;
  };
  asio::co_spawn(executor, waiter(), asio::detached);
  co_await asio::post(executor, asio::use_awaitable);  // the waiter waits
  Resumed seen;
  letGo();
  seen.insideTheCall = resumed;
  co_await asio::post(executor, asio::use_awaitable);
  seen.afterwards = resumed;
  co_return seen;
}

TEST(Parked, ResumeGoesOnInPlaceResumeLaterThroughTheLoop) {
  EventLoops loops(1);
  for (const bool later : {false, true}) {
    Parked parked;
    bool wasParked = false;
    auto wait = [&] { return park([&](Parked p) { parked = std::move(p); }); };
    auto letGo = [&] {
      wasParked = static_cast<bool>(parked);
      later ? parked.resumeLater() : parked.resume();
    };
    const Resumed seen = blockOn(loops.at(0), resumedBy(wait, letGo));
    SCOPED_TRACE(later ? "resumeLater" : "resume");
    EXPECT_TRUE(wasParked);
    EXPECT_FALSE(parked) << "empty once resumed";
    EXPECT_EQ(seen.insideTheCall, !later);
    EXPECT_TRUE(seen.afterwards);
  }
}

Task<std::thread::id> threadAfterWake(std::shared_ptr<WakeUp> wake) {
  co_await wake->wait();
  co_return std::this_thread::get_id();
}

Task<std::thread::id> currentThread() {
  co_return std::this_thread::get_id();
}

// Whenever and from wherever wake() comes, the waiter goes on on its own
// loop, and never inside the waker.
TEST(WakeUp, TheWaiterGoesOnOnItsOwnLoopNeverInsideTheWaker) {
  EventLoops loops(2);
  const std::thread::id home = blockOn(loops.at(0), currentThread());

  auto early = std::make_shared<WakeUp>();
  early->wake();
  early->wake();  // does nothing
  EXPECT_EQ(blockOn(loops.at(0), threadAfterWake(early)), home) << "woken before it waits";

  auto fromElsewhere = std::make_shared<WakeUp>();
  auto awoken = asio::co_spawn(loops.at(0), threadAfterWake(fromElsewhere), asio::use_future);
  asio::post(loops.at(1), [fromElsewhere] { fromElsewhere->wake(); });
  EXPECT_EQ(awoken.get(), home) << "woken from another loop";

  WakeUp sameLoop;
  const Resumed seen =
      blockOn(loops.at(0), resumedBy([&] { return sameLoop.wait(); }, [&] { sameLoop.wake(); }));
  EXPECT_FALSE(seen.insideTheCall) << "woken on its own loop, it goes on after the waker";
  EXPECT_TRUE(seen.afterwards);
}

// HeapRelease's rule, driven with made-up times on one thread: tick says
// whether a release is still due; false once it has been made.
TEST(HeapRelease, ReleasesOncePerPauseWhenEveryLoopIsQuiet) {
  using namespace std::chrono_literals;
  using Clock = HeapRelease::Clock;
  const Clock::time_point start = Clock::now();
  HeapRelease release(2, 1s);

  EXPECT_FALSE(release.tick(0, start)) << "nothing to give back before the first exchange";

  release.exchangeStarted(0);
  release.exchangeStarted(1);
  release.exchangeEnded(0, start);
  EXPECT_TRUE(release.tick(0, start + 5s)) << "loop 1 is still in an exchange";

  release.exchangeEnded(1, start + 2s);
  EXPECT_TRUE(release.tick(0, start + 2500ms)) << "the last end is not a quiet period ago";
  EXPECT_FALSE(release.tick(1, start + 3s)) << "released: quiet since the last end";
  EXPECT_FALSE(release.tick(0, start + 10s)) << "once per pause";

  release.exchangeStarted(1);
  release.exchangeEnded(1, start + 11s);
  EXPECT_TRUE(release.tick(0, start + 11s)) << "a new exchange makes a release due again";
  EXPECT_FALSE(release.tick(0, start + 12s));
}

}  // namespace
}  // namespace runtime
