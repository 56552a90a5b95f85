#include "cmd/viewer/operations/admin.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <string_view>
#include <utility>

namespace viewer {

namespace asio = boost::asio;

namespace {

constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
// How often a check that found a probe running looks whether it has ended.
constexpr auto kProbePoll = std::chrono::milliseconds(20);

// Lowers the probe flag however the probe ends.
class ProbeFlag {
 public:
  explicit ProbeFlag(std::atomic<bool>& flag) : flag_(flag) {}
  ~ProbeFlag() { flag_.store(false); }
  ProbeFlag(const ProbeFlag&) = delete;
  ProbeFlag& operator=(const ProbeFlag&) = delete;

 private:
  std::atomic<bool>& flag_;
};

std::string oneLine(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

long secondsBetween(std::chrono::steady_clock::time_point from,
                    std::chrono::steady_clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

void writeText(httpd::ResponseWriter& w, int status, std::string_view contentType,
               std::string body) {
  w.setHeader("Content-Type", contentType);
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(std::move(body));
}

runtime::Task<void> serveAdmin(const AdminSources& s, httpd::ResponseWriter& w,
                               const httpd::Request& r) {
  constexpr std::string_view kPlain = "text/plain; charset=utf-8";
  const bool known = r.path == "/healthz" || r.path == "/readyz" || r.path == "/metrics";
  if (!known || (r.method != "GET" && r.method != "HEAD")) {
    writeText(w, 404, kPlain, "404 page not found\n");
    co_return;
  }
  if (r.path == "/healthz") {
    writeText(w, 200, kPlain, "ok\n");
  } else if (r.path == "/readyz") {
    const Readiness::Verdict verdict = co_await s.readiness->check();
    if (verdict.ready) {
      writeText(w, 200, kPlain, "ok\n");
    } else {
      writeText(w, 503, kPlain, verdict.reason + "\n");
    }
  } else {
    ViewerMetrics::Gauges gauges;
    gauges.browserConnections = s.browserConnections ? s.browserConnections() : 0;
    gauges.dms = s.client->transportStats();
    if (s.limitCloses) {
      for (size_t i = 0; i < httpd::kLimitKinds; ++i) {
        gauges.limitCloses[i] = s.limitCloses->count(static_cast<httpd::LimitKind>(i));
      }
    }
    writeText(w, 200, kMetricsContentType, s.metrics->exposition(s.client->stats(), gauges));
  }
}

}  // namespace

Readiness::Readiness(std::shared_ptr<tarvik::Client> client)
    : client_(std::move(client)), lastProbe_(kNever) {}

Readiness::Verdict Readiness::judge(const tarvik::DmsHealth::State& state,
                                    Clock::time_point now) const {
  if (stopping_.load(std::memory_order_relaxed)) return {false, "Viewer beendet sich"};
  if (state.answeredLast()) {
    if (now - *state.lastAnswer < kFreshFor) return {true, ""};
    return {false, "DMS hat seit " + std::to_string(secondsBetween(*state.lastAnswer, now)) +
                       " s nicht geantwortet"};
  }
  if (!state.lastFailure) return {false, "DMS noch nicht gefragt"};
  return {false, "DMS: " + oneLine(state.reason)};
}

runtime::Task<Readiness::Verdict> Readiness::check() {
  Verdict verdict = judge(client_->health().state(), Clock::now());
  if (verdict.ready || stopping_.load(std::memory_order_relaxed)) co_return verdict;

  bool probeRunning = false;
  if (probing_.compare_exchange_strong(probeRunning, true)) {
    // This check holds the probe flag.
    const ProbeFlag held(probing_);
    const Clock::time_point now = Clock::now();
    const int64_t last = lastProbe_.load(std::memory_order_relaxed);
    if (last != kNever && now - Clock::time_point(Clock::duration(last)) < kProbeEvery) {
      co_return verdict;
    }
    lastProbe_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
    // The login's outcome lands in the client's health record.
    const base::Status login = co_await client_->Connect();
    (void)login;
    co_return judge(client_->health().state(), Clock::now());
  }

  // Another check's probe is running: its outcome is the answer. A probe
  // ends within the transport's time limit.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (probing_.load()) {
    timer.expires_after(kProbePoll);
    co_await timer.async_wait(runtime::nothrow);
  }
  co_return judge(client_->health().state(), Clock::now());
}

httpd::Handler makeAdminHandler(AdminSources sources) {
  auto shared = std::make_shared<const AdminSources>(std::move(sources));
  return [shared](httpd::ResponseWriter& w, const httpd::Request& r) {
    return serveAdmin(*shared, w, r);
  };
}

}  // namespace viewer
