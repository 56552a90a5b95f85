#include "cmd/viewer/web/thumb_handler.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/query.h"
#include "cmd/viewer/access/access.h"
#include "cmd/viewer/program/log.h"
#include "cmd/viewer/web/params.h"
#include "cmd/viewer/web/sniff.h"

namespace viewer {

namespace {

// How long the browser may keep a page image.
constexpr int64_t kCacheSeconds = 300;
constexpr std::string_view kCacheControl = "private, max-age=300";

// What the handler captured when it was made; read only afterwards.
struct Settings {
  std::shared_ptr<tarvik::Client> client;
  std::shared_ptr<ViewerMetrics> metrics;  // may be null
  LinkKeys linkKeys;                       // empty: links are not signed
};

// Every answer of the endpoint, page image or error: the bytes come from the
// DMS and are passed on as they came, so an answer the browser takes for a
// document (HTML, SVG) must neither run a script nor reach this origin.
// Images, PDFs and the script's probing through image elements still work.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

void markPassThrough(httpd::ResponseWriter& w) {
  w.setHeader("Content-Security-Policy", kContentSecurityPolicy);
  w.setHeader("X-Content-Type-Options", "nosniff");
}

std::string cacheControl(int64_t seconds) {
  return "private, max-age=" + std::to_string(seconds);
}

runtime::Task<void> serveThumbnail(const Settings& s, httpd::ResponseWriter& w,
                                   const httpd::Request& r) {
  markPassThrough(w);
  // Three names looked up in a short query: cheaper than building the map.
  const int64_t docID = parseDocID(base::firstQueryValue(r.rawQuery, "doc"));
  if (docID <= 0) {
    httpd::writePlainError(w, 400, "Parameter doc fehlt");
    co_return;
  }
  std::string signedCacheFor;  // empty: kCacheControl
  if (!s.linkKeys.empty()) {
    const int64_t now = unixNow();
    const std::expected<int64_t, LinkFault> exp = s.linkKeys.verifyThumb(r.rawQuery, docID, now);
    if (!exp) {
      refuseLink(w, exp.error(), s.metrics.get());
      co_return;
    }
    signedCacheFor = cacheControl(std::min(kCacheSeconds, *exp - now));
  }
  const int64_t page = atoiDefault(base::firstQueryValue(r.rawQuery, "page"), tarvik::kDefaultPage);
  const int64_t height =
      atoiDefault(base::firstQueryValue(r.rawQuery, "height"), tarvik::kDefaultHeight);

  base::Result<tarvik::Client::PageImage> image =
      co_await s.client->HeldThumbnail(docID, page, height);
  if (!image) {
    // Whatever went wrong, the browser learns only that the page is not there.
    logLine("Thumbnail docId=" + std::to_string(docID) + " page=" + std::to_string(page) + ": " +
            image.error().text());
    httpd::writePlainError(w, 404, "Seite nicht verfügbar");
    co_return;
  }
  w.setHeader("Content-Type", detectContentType(image->bytes.view()));
  w.setHeader("Cache-Control", signedCacheFor.empty() ? kCacheControl : signedCacheFor);
  auto [bytes, offset] = std::move(image->bytes).takeStorage();
  w.write(std::move(bytes), offset);
  w.hold(std::move(image->reservation));
}

runtime::Task<void> serveCounted(const Settings& s, httpd::ResponseWriter& w,
                                 const httpd::Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await serveThumbnail(s, w, r);
  if (s.metrics) s.metrics->thumbAnswered(w.status(), std::chrono::steady_clock::now() - start);
}

}  // namespace

httpd::Handler makeThumbHandler(std::shared_ptr<tarvik::Client> client,
                                std::shared_ptr<ViewerMetrics> metrics, LinkKeys linkKeys) {
  Settings settings{std::move(client), std::move(metrics), std::move(linkKeys)};
  return [settings = std::move(settings)](httpd::ResponseWriter& w, const httpd::Request& r) {
    return serveCounted(settings, w, r);
  };
}

}  // namespace viewer
