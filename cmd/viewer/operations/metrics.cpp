#include "cmd/viewer/operations/metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <array>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/viewer/operations/process_metrics.h"
#include "cmd/viewer/program/version.h"

namespace viewer {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

constexpr std::array<std::string_view, 4> kOutcomeNames = {"image", "no_hit", "no_criteria",
                                                           "error"};
constexpr std::array<std::string_view, 5> kRefusalNames = {"network", "missing", "malformed",
                                                           "expired", "bad_signature"};
// The statuses /thumb answers with, each counted on its own; the rest together.
constexpr std::array<int, 3> kThumbStatuses = {200, 400, 404};

size_t thumbSlot(int status) {
  for (size_t i = 0; i < kThumbStatuses.size(); ++i) {
    if (kThumbStatuses[i] == status) return i;
  }
  return kThumbStatuses.size();
}

MetricFamily family(std::string name, std::string help, MetricType type) {
  MetricFamily f;
  f.name = std::move(name);
  f.help = std::move(help);
  f.type = type;
  return f;
}

ClientMetric counter(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.counter.value = value;
  return m;
}

ClientMetric gauge(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric m;
  m.label = std::move(labels);
  m.gauge.value = value;
  return m;
}

}  // namespace

// Builds the families from the sharded counters; a friend of ViewerMetrics.
struct MetricsExposition {
  static MetricFamily histogram(const ViewerMetrics& m, size_t first, std::string name,
                                std::string help) {
    MetricFamily f = family(std::move(name), std::move(help), MetricType::Histogram);
    ClientMetric sample;
    uint64_t cumulative = 0;
    for (size_t b = 0; b < ViewerMetrics::kBuckets; ++b) {
      cumulative += m.counters_.total(first + b);
      ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound = b < std::size(ViewerMetrics::kBounds)
                               ? ViewerMetrics::kBounds[b]
                               : std::numeric_limits<double>::infinity();
      sample.histogram.bucket.push_back(bucket);
    }
    sample.histogram.sample_count = cumulative;
    sample.histogram.sample_sum =
        static_cast<double>(m.counters_.total(first + ViewerMetrics::kBuckets)) / 1e9;
    f.metric.push_back(std::move(sample));
    return f;
  }
};

void ViewerMetrics::observe(size_t histogram, Duration took) {
  const double seconds = std::chrono::duration<double>(took).count();
  size_t bucket = 0;
  while (bucket < std::size(kBounds) && seconds > kBounds[bucket]) ++bucket;
  counters_.add(histogram + bucket);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
  counters_.add(histogram + kBuckets, static_cast<uint64_t>(nanos > 0 ? nanos : 0));
}

void ViewerMetrics::pageServed(PageOutcome outcome, Duration took) {
  counters_.add(static_cast<size_t>(outcome));
  observe(kPageHistogram, took);
}

void ViewerMetrics::thumbAnswered(int status, Duration took) {
  counters_.add(kPageSlots + thumbSlot(status));
  observe(kThumbHistogram, took);
}

void ViewerMetrics::refused(RefusalReason reason) {
  counters_.add(kRefusals + static_cast<size_t>(reason));
}

uint64_t ViewerMetrics::refusals(RefusalReason reason) const {
  return counters_.total(kRefusals + static_cast<size_t>(reason));
}

uint64_t ViewerMetrics::pages(PageOutcome outcome) const {
  return counters_.total(static_cast<size_t>(outcome));
}

uint64_t ViewerMetrics::thumbAnswers(int status) const {
  return counters_.total(kPageSlots + thumbSlot(status));
}

std::string ViewerMetrics::exposition(const tarvik::DmsStats& dms, const Gauges& gauges) const {
  std::vector<MetricFamily> families;

  MetricFamily pages = family("tarvik_viewer_pages_total", "Viewer pages answered, by outcome.",
                              MetricType::Counter);
  for (size_t i = 0; i < kOutcomeNames.size(); ++i) {
    pages.metric.push_back(counter(static_cast<double>(counters_.total(i)),
                                   {{"outcome", std::string(kOutcomeNames[i])}}));
  }
  families.push_back(std::move(pages));
  families.push_back(
      MetricsExposition::histogram(*this, kPageHistogram, "tarvik_viewer_page_duration_seconds",
                                   "Time from a viewer page's request to its answer being ready."));

  MetricFamily thumbs = family("tarvik_viewer_thumb_answers_total", "Answers of /thumb, by status.",
                               MetricType::Counter);
  for (size_t i = 0; i <= kThumbStatuses.size(); ++i) {
    const std::string status =
        i < kThumbStatuses.size() ? std::to_string(kThumbStatuses[i]) : "other";
    thumbs.metric.push_back(
        counter(static_cast<double>(counters_.total(kPageSlots + i)), {{"status", status}}));
  }
  families.push_back(std::move(thumbs));
  families.push_back(
      MetricsExposition::histogram(*this, kThumbHistogram, "tarvik_viewer_thumb_duration_seconds",
                                   "Time from a /thumb request to its answer being ready."));

  MetricFamily refusals = family(
      "tarvik_viewer_refusals_total",
      "Requests refused by allowfrom or for their signed link, by reason.", MetricType::Counter);
  for (size_t i = 0; i < kRefusalNames.size(); ++i) {
    refusals.metric.push_back(counter(static_cast<double>(counters_.total(kRefusals + i)),
                                      {{"reason", std::string(kRefusalNames[i])}}));
  }
  families.push_back(std::move(refusals));

  MetricFamily exchanges =
      family("tarvik_viewer_dms_exchanges_total",
             "DMS exchanges by call and result (status class, no_answer, or too_large).",
             MetricType::Counter);
  for (size_t c = 0; c < tarvik::kDmsCalls; ++c) {
    for (size_t r = 0; r < tarvik::kDmsResults; ++r) {
      const auto call = static_cast<tarvik::DmsCall>(c);
      const auto result = static_cast<tarvik::DmsResult>(r);
      exchanges.metric.push_back(counter(static_cast<double>(dms.exchanges(call, result)),
                                         {{"call", std::string(tarvik::dmsCallName(call))},
                                          {"result", std::string(tarvik::dmsResultName(result))}}));
    }
  }
  families.push_back(std::move(exchanges));

  MetricFamily logins =
      family("tarvik_viewer_dms_logins_total",
             "DMS logins sent, the new logins after a 401 included.", MetricType::Counter);
  logins.metric.push_back(counter(static_cast<double>(dms.logins())));
  families.push_back(std::move(logins));
  MetricFamily relogins =
      family("tarvik_viewer_dms_relogins_total",
             "New DMS logins after the DMS answered a call with 401.", MetricType::Counter);
  relogins.metric.push_back(counter(static_cast<double>(dms.reloginsAfter401())));
  families.push_back(std::move(relogins));

  MetricFamily browser = family("tarvik_viewer_browser_connections",
                                "Open connections to the viewer's listener.", MetricType::Gauge);
  browser.metric.push_back(gauge(static_cast<double>(gauges.browserConnections)));
  families.push_back(std::move(browser));

  MetricFamily limitCloses =
      family("tarvik_viewer_browser_connections_closed_total",
             "Connections to the viewer's listener closed by a time limit.", MetricType::Counter);
  for (size_t i = 0; i < httpd::kLimitKinds; ++i) {
    limitCloses.metric.push_back(
        counter(static_cast<double>(gauges.limitCloses[i]),
                {{"limit", std::string(httpd::limitName(static_cast<httpd::LimitKind>(i)))}}));
  }
  families.push_back(std::move(limitCloses));

  MetricFamily dmsConnections =
      family("tarvik_viewer_dms_connections",
             "Connections to the DMS: open ones, and of those the idle ones kept for reuse.",
             MetricType::Gauge);
  dmsConnections.metric.push_back(gauge(static_cast<double>(gauges.dms.open), {{"state", "open"}}));
  dmsConnections.metric.push_back(gauge(static_cast<double>(gauges.dms.idle), {{"state", "idle"}}));
  families.push_back(std::move(dmsConnections));

  const tarvik::AnswerBudget::Stats& answers = gauges.dms.answers;
  MetricFamily inFlight =
      family("tarvik_viewer_dms_bytes_in_flight",
             "DMS answer bytes held now: being read, decoded, or written to the browser.",
             MetricType::Gauge);
  inFlight.metric.push_back(gauge(static_cast<double>(answers.inFlight)));
  families.push_back(std::move(inFlight));
  MetricFamily waits =
      family("tarvik_viewer_dms_budget_waits_total",
             "DMS answers that waited for room in dmsmaxinflight.", MetricType::Counter);
  waits.metric.push_back(counter(static_cast<double>(answers.waits)));
  families.push_back(std::move(waits));
  MetricFamily budgetRefusals =
      family("tarvik_viewer_dms_budget_refusals_total",
             "DMS answers failed for lack of room in dmsmaxinflight.", MetricType::Counter);
  budgetRefusals.metric.push_back(counter(static_cast<double>(answers.refusals)));
  families.push_back(std::move(budgetRefusals));

  MetricFamily build =
      family("tarvik_viewer_build_info", "The viewer's version and the revision it was built from.",
             MetricType::Gauge);
  build.metric.push_back(
      gauge(1, {{"version", std::string(kVersion)}, {"revision", std::string(kRevision)}}));
  families.push_back(std::move(build));

  for (MetricFamily& process : processFamilies()) families.push_back(std::move(process));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace viewer
