// gzip encoding of answer bodies, and a deliberately broken variant for
// tests of a client's decoding errors.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace subdms::detail {

// data as one gzip member (RFC 1952). Fails only when zlib does.
std::expected<std::string, std::string> gzipCompress(std::string_view data);

// Damages a gzip member so that every reader rejects it: the first deflate
// block gets the reserved block type and the CRC no longer matches.
void corruptGzip(std::string& compressed);

}  // namespace subdms::detail
