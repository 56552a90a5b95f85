#include "cmd/viewer/web/view_handler.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/query.h"
#include "base/text.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/program/log.h"
#include "cmd/viewer/web/page.h"
#include "cmd/viewer/web/params.h"
#include "cmd/viewer/web/sniff.h"

namespace viewer {

namespace {

constexpr std::string_view kNoCriteria =
    "Keine Suchkriterien angegeben. Beispiel: ?Erp+BelegNr=RE001";

// What the handler captured when it was made; read only afterwards.
struct Settings {
  std::shared_ptr<tarvik::Client> client;
  std::string archive;
  std::string linkHost;
  std::string linkPort;
  std::shared_ptr<ViewerMetrics> metrics;  // may be null
  LinkKeys linkKeys;                       // empty: links are not signed
};

bool isReserved(std::string_view name) {
  const std::string lower = base::toLower(name);
  return std::ranges::find(reserved, std::string_view(lower)) != std::end(reserved);
}

void renderMessage(httpd::ResponseWriter& w, std::string title, std::string msg) {
  renderPage(w, view{.Title = std::move(title), .Msg = std::move(msg)});
}

// The query's form values; with signed links, without the link's own
// parameters in any letter case.
base::FormValues queryValues(const Settings& s, const httpd::Request& r) {
  base::FormValues query = base::parseQuery(r.rawQuery);
  if (!s.linkKeys.empty()) {
    std::erase_if(query, [](const auto& entry) {
      const std::string lower = base::toLower(entry.first);
      return std::ranges::find(kLinkParams, std::string_view(lower)) != std::end(kLinkParams);
    });
  }
  return query;
}

// The /thumb credential of each document, in the order of docIDs.
std::vector<std::string> thumbCredentials(const LinkKeys& keys, const std::vector<int64_t>& docIDs,
                                          int64_t exp) {
  std::vector<std::string> credentials;
  credentials.reserve(docIDs.size());
  for (const int64_t doc : docIDs) credentials.push_back(keys.thumbCredential(doc, exp));
  return credentials;
}

// exp is the signed link's expiry, 0 when links are not signed.
runtime::Task<PageOutcome> serveViewer(const Settings& s, httpd::ResponseWriter& w,
                                       const httpd::Request& r, int64_t exp) {
  const base::FormValues query = queryValues(s, r);
  Criteria criteria = criteriaOf(query);
  // Only the exact lower-case names: "Page" is neither criterion nor page.
  const int64_t page = atoiDefault(base::firstValue(query, "page"), tarvik::kDefaultPage);
  const int64_t height = atoiDefault(base::firstValue(query, "height"), tarvik::kDefaultHeight);

  if (criteria.filters.empty()) {
    renderMessage(w, "", std::string(kNoCriteria));
    co_return PageOutcome::NoCriteria;
  }

  const base::Result<std::vector<tarvik::Document>> hits =
      co_await s.client->Search(criteria.filters);
  if (!hits) {
    logLine("Suche " + base::quote(criteria.title) + ": " + hits.error().text());
    renderMessage(w, std::move(criteria.title), "Fehler: " + hits.error().text());
    co_return PageOutcome::Error;
  }
  if (hits->empty()) {
    renderMessage(w, std::move(criteria.title), "Kein Beleg gefunden.");
    co_return PageOutcome::NoHit;
  }

  std::vector<int64_t> docIDs;
  docIDs.reserve(hits->size());
  for (const auto& hit : *hits) docIDs.push_back(hit.DocID);
  const int64_t first = docIDs.front();

  base::Result<tarvik::Client::PageImage> image =
      co_await s.client->HeldThumbnail(first, page, height);
  if (!image) {
    logLine("Thumbnail docId=" + std::to_string(first) + ": " + image.error().text());
    renderMessage(w, std::move(criteria.title),
                  "Fehler beim Laden des Thumbnails: " + image.error().text());
    co_return PageOutcome::Error;
  }

  std::vector<std::string> credentials;
  if (exp > 0) credentials = thumbCredentials(s.linkKeys, docIDs, exp);
  const view v{
      .Title = std::move(criteria.title),
      .ImgMime = std::string(detectContentType(image->bytes.view())),
      .DocID = first,
      .Docs = std::move(docIDs),
      .Height = height,
      .LinkHost = s.linkHost,
      .LinkPort = s.linkPort,
      .Archive = s.archive,
      .Page = page,
      .Exp = exp,
      .Credentials = std::move(credentials),
  };
  // The base64 text is encoded straight into the page from the image bytes.
  renderPage(w, v, image->bytes.view());
  // The page's base64 text came from these bytes; they stay counted until
  // the page has been written.
  w.hold(std::move(image->reservation));
  co_return PageOutcome::Image;
}

runtime::Task<void> serveCounted(const Settings& s, httpd::ResponseWriter& w,
                                 const httpd::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  int64_t exp = 0;
  if (!s.linkKeys.empty()) {
    const std::expected<int64_t, LinkFault> verified = s.linkKeys.verify(r.rawQuery, unixNow());
    if (!verified) {
      logLine("Link abgewiesen (" + std::string(linkFaultText(verified.error())) +
              "): " + base::quote(maskLinkTarget(r.target)));
      refuseLink(w, verified.error(), s.metrics.get());
      co_return;
    }
    exp = *verified;
  }
  const PageOutcome outcome = co_await serveViewer(s, w, r, exp);
  if (s.metrics) s.metrics->pageServed(outcome, std::chrono::steady_clock::now() - start);
}

}  // namespace

// The names come out of the form values in ascending byte order already.
Criteria criteriaOf(const base::FormValues& query) {
  Criteria c;
  for (const auto& [name, values] : query) {
    if (values.empty() || values.front().empty() || isReserved(name)) continue;
    if (!c.title.empty()) c.title += ", ";
    c.title += name + "=" + values.front();
    c.filters.push_back({.Attribut = name, .Wert = values.front(), .Operator = ""});
  }
  return c;
}

httpd::Handler makeHandler(std::shared_ptr<tarvik::Client> client, std::string archive,
                           std::string linkHost, std::string linkPort,
                           std::shared_ptr<ViewerMetrics> metrics, LinkKeys linkKeys) {
  Settings settings{std::move(client),   std::move(archive), std::move(linkHost),
                    std::move(linkPort), std::move(metrics), std::move(linkKeys)};
  return [settings = std::move(settings)](httpd::ResponseWriter& w, const httpd::Request& r) {
    return serveCounted(settings, w, r);
  };
}

}  // namespace viewer
