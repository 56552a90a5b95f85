#include "cmd/viewer/thumb_handler.h"

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/query.h"
#include "cmd/viewer/log.h"
#include "cmd/viewer/params.h"
#include "cmd/viewer/sniff.h"

namespace viewer {

namespace {

// The plain-text error answer: the message and one line feed, marked so that
// no browser takes it for anything but text. Error answers are not cached.
void writePlainError(ResponseWriter& w, int status, std::string_view message) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  std::string body(message);
  body += '\n';
  w.write(std::string_view(body));
}

tarvik::Task<void> serveThumbnail(tarvik::Client& client, ResponseWriter& w, const Request& r) {
  // Three names looked up in a short query: cheaper than building the map.
  const int64_t docID = parseDocID(base::firstQueryValue(r.rawQuery, "doc"));
  if (docID <= 0) {
    writePlainError(w, 400, "Parameter doc fehlt");
    co_return;
  }
  const int64_t page = atoiDefault(base::firstQueryValue(r.rawQuery, "page"), tarvik::kDefaultPage);
  const int64_t height =
      atoiDefault(base::firstQueryValue(r.rawQuery, "height"), tarvik::kDefaultHeight);

  base::Result<tarvik::Client::PageImage> image =
      co_await client.HeldThumbnail(docID, page, height);
  if (!image) {
    // Whatever went wrong, the browser learns only that the page is not there.
    logLine("Thumbnail docId=" + std::to_string(docID) + " page=" + std::to_string(page) + ": " +
            image.error().text());
    writePlainError(w, 404, "Seite nicht verfügbar");
    co_return;
  }
  w.setHeader("Content-Type", detectContentType(image->bytes));
  w.setHeader("Cache-Control", "private, max-age=300");
  w.write(std::move(image->bytes));
  w.hold(std::move(image->reservation));
}

tarvik::Task<void> serveCounted(tarvik::Client& client, ViewerMetrics* metrics, ResponseWriter& w,
                                const Request& r) {
  const auto start = std::chrono::steady_clock::now();
  co_await serveThumbnail(client, w, r);
  if (metrics) metrics->thumbAnswered(w.status(), std::chrono::steady_clock::now() - start);
}

}  // namespace

Handler makeThumbHandler(std::shared_ptr<tarvik::Client> client,
                         std::shared_ptr<ViewerMetrics> metrics) {
  return [client = std::move(client), metrics = std::move(metrics)](ResponseWriter& w,
                                                                    const Request& r) {
    return serveCounted(*client, metrics.get(), w, r);
  };
}

}  // namespace viewer
