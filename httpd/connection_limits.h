// The time limits of browser connections and the count of connections they
// closed. A connection that waits too long for a request, takes too long to
// send one, or stops reading its answer is closed, so that no browser or
// other client holds a descriptor and an answer's memory for ever. None of
// the limits applies while a request's answer is being prepared (the
// handler waits on the DMS): the DMS client's own limit bounds that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

namespace httpd {

// The limits unless configured otherwise (idleseconds, headerseconds,
// sendseconds), in seconds.
inline constexpr long kDefaultIdleSeconds = 75;
inline constexpr long kDefaultHeaderSeconds = 60;
inline constexpr long kDefaultSendSeconds = 60;

// The limits of one listener; zero turns a limit off.
struct ConnectionLimits {
  // From the end of an answer (or the connection's start) to the first byte
  // of the next request.
  std::chrono::milliseconds idle{kDefaultIdleSeconds * 1000};
  // From the first byte of a request to the end of its head; and for a
  // request body the viewer reads and drops, the longest pause between its
  // pieces. Past it the request is answered with 408.
  std::chrono::milliseconds header{kDefaultHeaderSeconds * 1000};
  // The longest a write of an answer may make no progress.
  std::chrono::milliseconds send{kDefaultSendSeconds * 1000};

  bool any() const { return idle.count() > 0 || header.count() > 0 || send.count() > 0; }
  // How often a loop looks at its connections while any limit is on: a
  // quarter of the shortest limit, from 50 ms to 1 s. A limit holds to
  // within this.
  std::chrono::milliseconds sweepInterval() const;
};

// Now on the monotonic clock at the kernel tick's resolution (a few
// milliseconds), which the limits need and which costs a fraction of a
// precise reading; connections take it several times per request.
std::chrono::steady_clock::time_point coarseNow();

// Which limit closed a connection.
enum class LimitKind : uint8_t { Idle, Header, Send };
inline constexpr size_t kLimitKinds = 3;

// The label of a limit kind in the metrics: "idle", "header", "send".
std::string_view limitName(LimitKind kind);

// Connections closed, by limit kind (indexed by LimitKind).
using LimitCounts = std::array<uint64_t, kLimitKinds>;

// Counts the connections each limit closed, and says when they are due to
// be reported: at most once per kReportInterval. Safe from any thread.
class LimitCloses {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kReportInterval = std::chrono::minutes(1);

  void closed(LimitKind kind);
  uint64_t count(LimitKind kind) const;

  // The connections closed since the last report, when there were any and
  // the last report is at least kReportInterval ago; the first report
  // comes at once. What is returned counts as reported.
  std::optional<LimitCounts> dueReport(Clock::time_point now);
  // Connections closed that no report has counted yet.
  bool unreported() const;

 private:
  std::array<std::atomic<uint64_t>, kLimitKinds> counts_{};
  mutable std::mutex mu_;  // guards reported_ and lastReport_
  LimitCounts reported_{};
  std::optional<Clock::time_point> lastReport_;
};

}  // namespace httpd
