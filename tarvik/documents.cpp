// Page images of documents.
#include "tarvik/client.h"

namespace tarvik {

runtime::Task<base::Result<std::string>> Client::Thumbnail(int64_t docID, int64_t page,
                                                           int64_t height) {
  auto image = co_await HeldThumbnail(docID, page, height);
  if (!image) co_return base::fail(std::move(image.error()));
  // Only the bytes go to the caller; the reservation stays in image and ends with this coroutine.
  // A caller that wants the bytes to stay counted uses HeldThumbnail.
  co_return std::move(image->bytes).takeString();
}

runtime::Task<base::Result<Client::PageImage>> Client::HeldThumbnail(int64_t docID, int64_t page,
                                                                     int64_t height) {
  // Zero and negative values select the defaults; docID goes into the path unchecked.
  if (page <= 0) page = kDefaultPage;
  if (height <= 0) height = kDefaultHeight;
  // For document 7, page 2 and height 300 this gives "thumbnail/7/page/2/height/300", whose prefix
  // dmsCallOf sorts as PageImage.
  const std::string path = "thumbnail/" + std::to_string(docID) + "/page/" + std::to_string(page) +
                           "/height/" + std::to_string(height);
  Call get{"GET", path, std::nullopt, std::nullopt, ""};
  auto answer = co_await request(std::move(get));
  if (!answer) co_return base::fail(std::move(answer.error()));
  co_return PageImage{std::move(answer->body), std::move(answer->reservation)};
}

}  // namespace tarvik
