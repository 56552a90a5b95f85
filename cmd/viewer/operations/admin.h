// The admin listener's handler, for operators' tools rather than browsers:
//   GET /healthz  200 "ok" while the process serves
//   GET /readyz   200 "ok" when the DMS answered lately, else 503 and why
//   GET /metrics  the metrics in the Prometheus text format 0.0.4
// HEAD is answered like GET; every other request gets 404.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "cmd/viewer/operations/metrics.h"
#include "httpd/message.h"
#include "tarvik/client.h"

namespace viewer {

// Whether the viewer can serve pages, judged by how the DMS answered lately.
// Ready when the latest DMS exchange of the viewer, or the login of a probe,
// got an answer (see tarvik::DmsHealth) less than kFreshFor ago. Otherwise a
// check makes a probe, one login, unless a probe started less than
// kProbeEvery ago: so however often it is asked, it sends at most one DMS
// exchange per kProbeEvery. A check that finds a probe running waits for it.
// Safe from any loop.
class Readiness {
 public:
  static constexpr std::chrono::seconds kFreshFor{30};
  static constexpr std::chrono::seconds kProbeEvery{10};

  explicit Readiness(std::shared_ptr<tarvik::Client> client);

  struct Verdict {
    bool ready = false;
    std::string reason;  // one line, credentials masked; empty when ready
  };
  runtime::Task<Verdict> check();

  // From now on every check says not ready: the process is stopping.
  void stopping() { stopping_.store(true, std::memory_order_relaxed); }

 private:
  using Clock = tarvik::DmsHealth::Clock;
  Verdict judge(const tarvik::DmsHealth::State& state, Clock::time_point now) const;
  bool claimProbe(Clock::time_point now);

  std::shared_ptr<tarvik::Client> client_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> probing_{false};
  std::atomic<int64_t> lastProbe_;  // Clock ticks when the last probe started
};

// What the admin handler reads.
struct AdminSources {
  std::shared_ptr<tarvik::Client> client;
  std::shared_ptr<const ViewerMetrics> metrics;
  std::shared_ptr<Readiness> readiness;
  // Open connections of the main listener; safe from any thread.
  std::function<size_t()> browserConnections;
  // The main listener's connections closed by a time limit; may be null.
  std::shared_ptr<const httpd::LimitCloses> limitCloses;
};

// The handler of the admin listener; it holds what it reads.
httpd::Handler makeAdminHandler(AdminSources sources);

}  // namespace viewer
