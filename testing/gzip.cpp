#include "testing/gzip.h"

#include <zlib.h>

namespace subdms::detail {

namespace {

// zlib's window bits plus 16 selects the gzip wrapper.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;
// A gzip member starts with a 10-byte header (no optional fields from zlib)
// and ends with the CRC-32 and the length, 4 bytes each.
constexpr size_t kHeaderSize = 10;
constexpr size_t kTrailerSize = 8;

}  // namespace

std::expected<std::string, std::string> gzipCompress(std::string_view data) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected("deflateInit2 failed");
  }
  std::string out(deflateBound(&stream, data.size()), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) return std::unexpected("deflate failed");
  return out;
}

void corruptGzip(std::string& compressed) {
  if (compressed.size() < kHeaderSize + kTrailerSize + 1) return;
  // Bits 1-2 of a deflate block header give its type; 3 is reserved.
  compressed[kHeaderSize] = static_cast<char>(compressed[kHeaderSize] | 0x06);
  compressed[compressed.size() - kTrailerSize] ^= static_cast<char>(0xFF);
}

}  // namespace subdms::detail
