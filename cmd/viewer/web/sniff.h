// Content-type sniffing after the WHATWG MIME Sniffing Standard, with the
// signature table of Go's net/http DetectContentType. Both handlers name the
// media type of a page image by its bytes, never by what the DMS declared.
#pragma once

#include <cstddef>
#include <string_view>

namespace viewer {

// At most this many leading bytes decide the type.
inline constexpr size_t kSniffLen = 512;

// The media type of data, such as "image/png" or "text/html; charset=utf-8".
// Content that matches no signature is "text/plain; charset=utf-8" when no
// examined byte after leading white space is a binary control byte, else
// "application/octet-stream". The result refers to a constant text.
std::string_view detectContentType(std::string_view data);

}  // namespace viewer
