// The DMS client's counters and health record on their own: what a
// readiness check and a metrics scrape read while loops record.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "tarvik/dms_stats.h"

namespace {

using tarvik::DmsHealth;

TEST(DmsHealth, TheLatestOutcomeCountsEvenWithinTheStoringResolution) {
  // Outcomes in quick succession, well within the 100 ms in which repeated
  // answers are not stored again.
  struct Case {
    std::string outcomes;  // 'a' answered, 'f' failed, in order
    bool answeredLast;
  };
  const Case cases[] = {
      {"", false},  {"a", true},   {"f", false},   {"af", false},
      {"fa", true}, {"afa", true}, {"aaf", false}, {"afaa", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcomes);
    DmsHealth health;
    int failures = 0;
    for (char outcome : c.outcomes) {
      if (outcome == 'a') {
        health.answered();
      } else {
        health.failed("Fehler " + std::to_string(++failures));
      }
    }
    const DmsHealth::State state = health.state();
    EXPECT_EQ(state.answeredLast(), c.answeredLast);
    EXPECT_EQ(state.lastAnswer.has_value(), c.outcomes.find('a') != std::string::npos);
    EXPECT_EQ(state.reason, failures == 0 ? "" : "Fehler " + std::to_string(failures));
  }
}

TEST(DmsStats, CountsFromManyThreadsAddUp) {
  tarvik::DmsStats stats;
  constexpr int kThreads = 12;  // more than there are shards
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&stats, t] {
      for (int i = 0; i < kEach; ++i) {
        stats.exchanged(tarvik::DmsCall::PageImage, tarvik::dmsResultOf(t % 2 ? 200 : 404));
        if (i % 100 == 0) stats.loggedIn();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(stats.exchanges(tarvik::DmsCall::PageImage, tarvik::DmsResult::Status2xx),
            uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(stats.exchanges(tarvik::DmsCall::PageImage, tarvik::DmsResult::Status4xx),
            uint64_t{kThreads / 2 * kEach});
  EXPECT_EQ(stats.exchanges(tarvik::DmsCall::Search, tarvik::DmsResult::Status2xx), 0u);
  EXPECT_EQ(stats.logins(), uint64_t{kThreads * kEach / 100});
}

TEST(DmsStats, NamesEachCallByItsPath) {
  struct Case {
    std::string path;
    tarvik::DmsCall call;
  };
  const Case cases[] = {
      {"connect/1", tarvik::DmsCall::Login},
      {"classifyAttributes", tarvik::DmsCall::AttributeList},
      {"searchDocuments", tarvik::DmsCall::Search},
      {"thumbnail/7/page/1/height/1080", tarvik::DmsCall::PageImage},
      {"classifyAttributesX", tarvik::DmsCall::Other},
      {"documents/7", tarvik::DmsCall::Other},
  };
  for (const auto& c : cases) EXPECT_EQ(tarvik::dmsCallOf(c.path), c.call) << c.path;
}

}  // namespace
