/*
 * Sorts DMS exchanges into call and result classes with their label texts, and keeps the times of
 * the last answer and the last failure for a health reading. The sorting functions are plain
 * mappings without state. For the health record, answered touches just two atomic tick counts,
 * while failed also takes the mutex for its text, and state gathers all of it into one snapshot.
 */
#include "tarvik/dms_stats.h"

namespace tarvik {

namespace {

int64_t ticksNow() {
  return DmsHealth::Clock::now().time_since_epoch().count();
}

std::optional<DmsHealth::Clock::time_point> timeOf(int64_t ticks) {
  if (ticks == 0) return std::nullopt;
  return DmsHealth::Clock::time_point(DmsHealth::Clock::duration(ticks));
}

}  // namespace

// Two names must match whole, the others by prefix: "thumbnail/7/page/1" is PageImage, but
// "searchDocuments/x" is Other.
DmsCall dmsCallOf(std::string_view path) {
  if (path.starts_with("connect/")) return DmsCall::Login;
  if (path == "classifyAttributes") return DmsCall::AttributeList;
  if (path == "searchDocuments") return DmsCall::Search;
  if (path.starts_with("thumbnail/")) return DmsCall::PageImage;
  return DmsCall::Other;
}

// Integer division picks the class: 404 / 100 is 4, while 0, 101 and 600 end as OtherStatus.
DmsResult dmsResultOf(int status) {
  switch (status / 100) {
    case 2:
      return DmsResult::Status2xx;
    case 3:
      return DmsResult::Status3xx;
    case 4:
      return DmsResult::Status4xx;
    case 5:
      return DmsResult::Status5xx;
    default:
      return DmsResult::OtherStatus;
  }
}

std::string_view dmsCallName(DmsCall call) {
  switch (call) {
    case DmsCall::Login:
      return "login";
    case DmsCall::AttributeList:
      return "attribute_list";
    case DmsCall::Search:
      return "search";
    case DmsCall::PageImage:
      return "page_image";
    case DmsCall::Other:
      break;
  }
  return "other";
}

std::string_view dmsResultName(DmsResult result) {
  switch (result) {
    case DmsResult::Status2xx:
      return "2xx";
    case DmsResult::Status3xx:
      return "3xx";
    case DmsResult::Status4xx:
      return "4xx";
    case DmsResult::Status5xx:
      return "5xx";
    case DmsResult::NoAnswer:
      return "no_answer";
    case DmsResult::TooLarge:
      return "too_large";
    case DmsResult::OtherStatus:
      break;
  }
  return "other";
}

// With an answer stored at 1000 ms and another at 1040 ms, a failure at 990 ms leaves 1000 in
// place. A failure at 1020 ms makes 1040 be stored; otherwise answeredLast would go on reporting
// the failure.
void DmsHealth::answered() {
  const int64_t now = ticksNow();
  const int64_t last = lastAnswer_.load(std::memory_order_relaxed);
  const int64_t resolution = std::chrono::duration_cast<Clock::duration>(kResolution).count();
  // Skipped only while the stored time is recent and no failure came after it.
  if (now - last < resolution && lastFailure_.load(std::memory_order_relaxed) < last) return;
  lastAnswer_.store(now, std::memory_order_relaxed);
}

void DmsHealth::failed(std::string reason) {
  // Text and time change under one lock, so state never pairs a reason with another failure's
  // time.
  std::lock_guard lock(mu_);
  reason_ = std::move(reason);
  lastFailure_.store(ticksNow(), std::memory_order_relaxed);
}

DmsHealth::State DmsHealth::state() const {
  State s;
  {
    std::lock_guard lock(mu_);
    s.reason = reason_;
    s.lastFailure = timeOf(lastFailure_.load(std::memory_order_relaxed));
  }
  s.lastAnswer = timeOf(lastAnswer_.load(std::memory_order_relaxed));
  return s;
}

}  // namespace tarvik
