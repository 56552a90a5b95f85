#include "cmd/viewer-check/check.h"

#include <chrono>
#include <string_view>
#include <utility>
#include <vector>

#include "base/query.h"
#include "cmd/viewer/web/sniff.h"
#include "cmd/viewer/web/view_handler.h"

namespace viewercheck {

namespace {

using Clock = std::chrono::steady_clock;

// The page and height the check fetches, the viewer's defaults.
constexpr int64_t kPage = 1;
constexpr int64_t kHeight = 1080;

std::string millis(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Prints the line of one step. Whatever it says goes through the client's
// scrub, so that no credential reaches the output even should an error text
// carry one.
class StepReport {
 public:
  StepReport(const tarvik::Client& client, std::ostream& out, std::string what)
      : client_(client), out_(out), what_(std::move(what)), start_(Clock::now()) {}

  // "✓ what: detail (12 ms)"
  bool passed(const std::string& detail = "") {
    const std::string took = " (" + millis(Clock::now() - start_) + ")";
    print("✓ " + what_ + (detail.empty() ? "" : ": " + detail) + took);
    return true;
  }
  // "✗ what (12 ms): error", the time before the error, which may be long
  bool failed(const std::string& error) {
    print("✗ " + what_ + " (" + millis(Clock::now() - start_) + "): " + error);
    return false;
  }

 private:
  void print(const std::string& line) { out_ << client_.scrub(line) << std::endl; }

  const tarvik::Client& client_;
  std::ostream& out_;
  std::string what_;
  Clock::time_point start_;
};

// Runs one DMS call from this thread on the client's first loop.
template <typename T>
T run(tarvik::Client& client, runtime::Task<T> call) {
  return runtime::blockOn(client.loops().at(0), std::move(call));
}

bool login(tarvik::Client& client, std::ostream& out) {
  StepReport step(client, out,
                  "Anmeldung bei " + client.baseURL() + ", Archiv " + client.config().Archive);
  const base::Status loggedIn = run(client, client.Connect());
  if (!loggedIn) return step.failed(loggedIn.error().text());
  return step.passed();
}

bool attributeList(tarvik::Client& client, std::ostream& out) {
  StepReport step(client, out, "Merkmalsliste");
  const base::Result<tarvik::AttributeList> attributes = run(client, client.ClassifyAttributes());
  if (!attributes) return step.failed(attributes.error().text());
  return step.passed(std::to_string(attributes->size()) + " Merkmale");
}

// The search; the first hit's id, or nullopt when the step failed.
std::optional<int64_t> search(tarvik::Client& client, const viewer::Criteria& criteria,
                              std::ostream& out) {
  StepReport step(client, out, "Suche " + base::quote(criteria.title));
  const base::Result<std::vector<tarvik::Document>> hits =
      run(client, client.Search(criteria.filters));
  if (!hits) {
    step.failed(hits.error().text());
    return std::nullopt;
  }
  if (hits->empty()) {
    step.failed("kein Beleg gefunden");
    return std::nullopt;
  }
  step.passed(std::to_string(hits->size()) +
              " Treffer, erster docId=" + std::to_string(hits->front().DocID));
  return hits->front().DocID;
}

bool pageImage(tarvik::Client& client, int64_t docID, std::ostream& out) {
  StepReport step(client, out,
                  "Seitenbild docId=" + std::to_string(docID) + " Seite " + std::to_string(kPage));
  const base::Result<std::string> image = run(client, client.Thumbnail(docID, kPage, kHeight));
  if (!image) return step.failed(image.error().text());
  return step.passed(std::to_string(image->size()) + " Bytes, " +
                     std::string(viewer::detectContentType(*image)));
}

}  // namespace

bool runChecks(tarvik::Client& client, const std::string& rawQuery, std::ostream& out) {
  if (!login(client, out)) return false;
  if (!attributeList(client, out)) return false;
  if (rawQuery.empty()) return true;

  const viewer::Criteria criteria = viewer::criteriaOf(base::parseQuery(rawQuery));
  if (criteria.filters.empty()) {
    StepReport step(client, out, "Suche");
    return step.failed("keine Suchkriterien in -query, Beispiel: -query 'Erp+BelegNr=RE001'");
  }
  const std::optional<int64_t> first = search(client, criteria, out);
  if (!first) return false;
  return pageImage(client, *first, out);
}

}  // namespace viewercheck
