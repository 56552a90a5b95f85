// Content codings of DMS answers: the transport asks for gzip
// ("Accept-Encoding: gzip") and hands every caller the decoded body, so
// that no caller ever sees a content coding.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tarvik/body.h"

namespace tarvik {

// The value the transport sends as Accept-Encoding.
inline constexpr std::string_view kAcceptEncoding = "gzip";

// What decoding may produce.
struct DecodeBounds {
  // The most decoded bytes; decoding stops as soon as it passes them.
  uint64_t maxBytes = UINT64_MAX;
  // Asked for more bytes of memory before the decoded output grows by
  // them; its error ends decoding. Not set: no one is asked.
  std::function<base::Status(uint64_t more)> grow;
};

// body with the content codings that the answer's Content-Encoding fields
// name removed, the last one named first. gzip (also x-gzip, and several
// members one after the other) and deflate (zlib, or raw as some servers
// send it) are decoded, identity is nothing; any other coding, data that is
// corrupt or cut short, and output past bounds.maxBytes (of kind TooLarge)
// are errors. An empty body stays empty.
base::Result<Body> decodeContent(Body body,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const DecodeBounds& bounds = {});
// The same for a body that is a plain string.
base::Result<std::string> decodeContent(
    std::string body, const std::vector<std::pair<std::string, std::string>>& headers,
    const DecodeBounds& bounds = {});

}  // namespace tarvik
