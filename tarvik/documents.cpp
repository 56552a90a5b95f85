// Page images of documents.
#include "tarvik/client.h"

namespace tarvik {

namespace {

constexpr int64_t kDefaultPage = 1;
constexpr int64_t kDefaultHeight = 1080;

}  // namespace

Result<std::string> Client::Thumbnail(int64_t docID, int64_t page, int64_t height) {
  if (page <= 0) page = kDefaultPage;
  if (height <= 0) height = kDefaultHeight;
  const std::string path = "thumbnail/" + std::to_string(docID) + "/page/" + std::to_string(page) +
                           "/height/" + std::to_string(height);
  auto answer = request({"GET", path, std::nullopt, std::nullopt, ""});
  if (!answer) return fail(std::move(answer.error()));
  return std::move(answer->body);
}

}  // namespace tarvik
