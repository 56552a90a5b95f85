// Drives the DMS client alone from the program's event loops, the way the
// server's connection coroutines do: a number of concurrent callers, each
// awaiting one Thumbnail after another on its loop, for a while. For counting
// the DMS side's system calls (strace -c -f) and context switches (perf
// stat) per exchange without the browser side in the figures.
//
//   tarvik-dmsload HOST:PORT [--loops N] [--callers C] [--seconds S] [--doc D]
//
// Prints the number of exchanges and the exchanges per second.
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "runtime/allocator_policy.h"
#include "tarvik/client.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
  std::shared_ptr<tarvik::Client> client;
  int64_t doc = 1;
  Clock::time_point until;
  std::atomic<long> exchanges{0};
  std::atomic<long> failures{0};
  std::atomic<int> running{0};
  std::promise<void> finished;
};

runtime::Task<void> caller(Run& run) {
  while (Clock::now() < run.until) {
    auto image = co_await run.client->Thumbnail(run.doc, 1, 1080);
    if (image) {
      run.exchanges.fetch_add(1, std::memory_order_relaxed);
    } else if (run.failures.fetch_add(1) < 3) {
      std::fprintf(stderr, "dmsload: %s\n", image.error().text().c_str());
    }
  }
  if (run.running.fetch_sub(1) == 1) run.finished.set_value();
}

long argValue(int argc, char** argv, const char* name, long fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == name) return std::atol(argv[i + 1]);
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: tarvik-dmsload HOST:PORT [--loops N] [--callers C] "
                 "[--seconds S] [--doc D]\n");
    return 2;
  }
  runtime::tuneAllocator();
  const long loopCount = argValue(argc, argv, "--loops", 1);
  const long callers = argValue(argc, argv, "--callers", 64);
  const long seconds = argValue(argc, argv, "--seconds", 5);
  auto loops = std::make_shared<runtime::EventLoops>(static_cast<size_t>(loopCount));
  tarvik::Config cfg;
  cfg.Host = argv[1];
  cfg.APIKey = "bench-key";
  Run run;
  run.client = tarvik::New(cfg, {tarvik::runOn(loops)});
  run.doc = argValue(argc, argv, "--doc", 1);
  // The login and one connection per caller first, so that what follows is
  // the steady state.
  run.until = Clock::now() + std::chrono::milliseconds(300);
  run.running = static_cast<int>(callers);
  for (long i = 0; i < callers; ++i) {
    boost::asio::co_spawn(loops->at(static_cast<size_t>(i) % loops->size()), caller(run),
                          boost::asio::detached);
  }
  run.finished.get_future().wait();
  std::fprintf(stderr, "dmsload: warm; pid %d; measuring for %ld s\n", getpid(), seconds);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // time to attach strace or perf

  run.finished = std::promise<void>();
  run.exchanges = 0;
  const auto start = Clock::now();
  run.until = start + std::chrono::seconds(seconds);
  run.running = static_cast<int>(callers);
  for (long i = 0; i < callers; ++i) {
    boost::asio::co_spawn(loops->at(static_cast<size_t>(i) % loops->size()), caller(run),
                          boost::asio::detached);
  }
  run.finished.get_future().wait();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("exchanges=%ld failures=%ld per_second=%.0f\n", run.exchanges.load(),
              run.failures.load(), static_cast<double>(run.exchanges.load()) / elapsed);
  return 0;
}
