// The viewer's metrics: what the handlers count on every request (outcomes,
// statuses, latency histograms) in sharded counters, so that counting takes
// no lock and allocates nothing; and their exposition in the Prometheus text
// format 0.0.4 together with the DMS client's counters and the connection
// gauges, built with prometheus-cpp's core library at scrape time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "httpd/connection_limits.h"
#include "runtime/counters.h"
#include "tarvik/client.h"

namespace viewer {

// How a viewer page ended: the image page, "Kein Beleg gefunden.", the
// message for a query without criteria, or an error message.
enum class PageOutcome { Image, NoHit, NoCriteria, Error };

// Why a request of the main listener was refused: its peer is outside
// allowfrom, or its signed link (or /thumb credential) is missing,
// malformed, expired or does not verify.
enum class RefusalReason { Network, Missing, Malformed, Expired, BadSignature };

// The content type of the exposition.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class ViewerMetrics {
 public:
  using Duration = std::chrono::steady_clock::duration;

  // Safe from any thread; no lock, no allocation.
  void pageServed(PageOutcome outcome, Duration took);
  void thumbAnswered(int status, Duration took);
  void refused(RefusalReason reason);

  // What the exposition shows besides the counters above.
  struct Gauges {
    size_t browserConnections = 0;  // open connections of the main listener
    tarvik::TransportStats dms{};
    // The main listener's connections closed by each time limit (LimitKind).
    std::array<uint64_t, httpd::kLimitKinds> limitCloses{};
  };

  // The exposition (see the README's metrics list).
  std::string exposition(const tarvik::DmsStats& dms, const Gauges& gauges) const;

  // For tests and the exposition: the counts so far.
  uint64_t pages(PageOutcome outcome) const;
  uint64_t thumbAnswers(int status) const;  // statuses other than 200, 400, 404 together
  uint64_t refusals(RefusalReason reason) const;

 private:
  // The latency buckets' upper bounds, in seconds; a last bucket takes the rest.
  static constexpr double kBounds[] = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                       1,     2.5,  5,     10,   30,  60,   120};
  static constexpr size_t kBuckets = std::size(kBounds) + 1;
  // Slots: page outcomes, thumb statuses, then per histogram its buckets
  // and the sum of the observed times in nanoseconds, then the refusals.
  static constexpr size_t kPageSlots = 4;
  static constexpr size_t kThumbSlots = 4;
  static constexpr size_t kHistogramSlots = kBuckets + 1;
  static constexpr size_t kPageHistogram = kPageSlots + kThumbSlots;
  static constexpr size_t kThumbHistogram = kPageHistogram + kHistogramSlots;
  static constexpr size_t kRefusalSlots = 5;
  static constexpr size_t kRefusals = kThumbHistogram + kHistogramSlots;
  static constexpr size_t kSlots = kRefusals + kRefusalSlots;

  void observe(size_t histogram, Duration took);

  runtime::CounterBlock<kSlots> counters_;

  friend struct MetricsExposition;
};

}  // namespace viewer
