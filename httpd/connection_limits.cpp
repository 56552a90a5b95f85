/*
 * Holds the arithmetic and bookkeeping behind the connection time limits. Closures are counted in
 * atomics without a lock, while reports compare those running totals with the totals last
 * reported, which a mutex guards. The totals are never reset, so count() is unaffected by
 * reporting.
 */
#include "httpd/connection_limits.h"

#include <time.h>

#include <algorithm>

namespace httpd {

std::chrono::milliseconds ConnectionLimits::sweepInterval() const {
  using std::chrono::milliseconds;
  milliseconds shortest = milliseconds::max();
  for (const milliseconds limit : {idle, header, send}) {
    if (limit.count() > 0) shortest = std::min(shortest, limit);
  }
  if (shortest == milliseconds::max()) return milliseconds(1000);
  // With 75, 60 and 60 s the quarter is 15 s, cut to 1 s; a 400 ms limit gives 100 ms, and 100 ms
  // is raised to 50 ms.
  return std::clamp(shortest / 4, milliseconds(50), milliseconds(1000));
}

std::chrono::steady_clock::time_point coarseNow() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
  const auto since = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return std::chrono::steady_clock::time_point(
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(since));
}

std::string_view limitName(LimitKind kind) {
  switch (kind) {
    case LimitKind::Idle:
      return "idle";
    case LimitKind::Header:
      return "header";
    case LimitKind::Send:
      return "send";
  }
  return "";
}

void LimitCloses::closed(LimitKind kind) {
  counts_[static_cast<size_t>(kind)].fetch_add(1, std::memory_order_relaxed);
}

uint64_t LimitCloses::count(LimitKind kind) const {
  return counts_[static_cast<size_t>(kind)].load(std::memory_order_relaxed);
}

bool LimitCloses::unreported() const {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < kLimitKinds; ++i) {
    if (counts_[i].load(std::memory_order_relaxed) != reported_[i]) return true;
  }
  return false;
}

std::optional<LimitCounts> LimitCloses::dueReport(Clock::time_point now) {
  std::lock_guard lock(mu_);
  // Returning before the counters are read leaves these closures for a later report.
  if (lastReport_ && now - *lastReport_ < kReportInterval) return std::nullopt;
  LimitCounts since{};
  uint64_t total = 0;
  for (size_t i = 0; i < kLimitKinds; ++i) {
    // Read once, so a closure arriving meanwhile falls into the next report.
    const uint64_t count = counts_[i].load(std::memory_order_relaxed);
    since[i] = count - reported_[i];
    reported_[i] = count;
    total += since[i];
  }
  // A quiet call leaves lastReport_ alone, so it does not delay the next closure's report.
  if (total == 0) return std::nullopt;
  lastReport_ = now;
  return since;
}

}  // namespace httpd
