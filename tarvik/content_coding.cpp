#include "tarvik/content_coding.h"

#include <zlib.h>

#include <algorithm>
#include <expected>

#include "base/byte_storage.h"
#include "base/text.h"
#include "tarvik/answer_budget.h"
#include "tarvik/failures.h"

namespace tarvik {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // gzip wrapper only
constexpr int kZlibWindowBits = 15;
constexpr int kRawWindowBits = -15;
constexpr size_t kFirstOutput = 64 << 10;

enum class Coding { Identity, Gzip, Deflate, Unknown };

Coding codingOf(std::string_view name) {
  name = base::trimSpace(name);
  if (name.empty() || base::equalFoldASCII(name, "identity")) return Coding::Identity;
  if (base::equalFoldASCII(name, "gzip") || base::equalFoldASCII(name, "x-gzip"))
    return Coding::Gzip;
  if (base::equalFoldASCII(name, "deflate")) return Coding::Deflate;
  return Coding::Unknown;
}

// The content codings in the order they were applied.
std::vector<std::string> codingsOf(
    const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::string> codings;
  for (const auto& [name, value] : headers) {
    if (!base::equalFoldASCII(name, "content-encoding")) continue;
    std::string_view rest = value;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      const std::string_view item = base::trimSpace(rest.substr(0, comma));
      if (!item.empty()) codings.emplace_back(item);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return codings;
}

// True when data starts with a zlib header (RFC 1950: deflate with a
// window of at most 32 KiB, and a check value that makes the first two
// bytes a multiple of 31).
bool hasZlibHeader(std::string_view data) {
  if (data.size() < 2) return false;
  const auto cmf = static_cast<unsigned char>(data[0]);
  const auto flg = static_cast<unsigned char>(data[1]);
  return (cmf & 0x0F) == 8 && (cmf >> 4) <= 7 && (cmf * 256 + flg) % 31 == 0;
}

// Why inflating failed; a bound is not a reason to try another window.
struct InflateFailure {
  base::Error error;
  bool bounded = false;  // the output passed a bound
};

// Inflates all of input with the window bits given; gzip members that
// follow one another are read one after the other.
std::expected<std::string, InflateFailure> inflateAll(std::string_view input, int windowBits,
                                                      const DecodeBounds& bounds) {
  z_stream stream{};
  if (inflateInit2(&stream, windowBits) != Z_OK)
    return std::unexpected(InflateFailure{base::Error("zlib: inflateInit2 fehlgeschlagen")});
  std::string out;
  size_t produced = 0;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  // Room for one byte past the bound, which tells that the output passes it.
  const uint64_t mostOutput = bounds.maxBytes == UINT64_MAX ? UINT64_MAX : bounds.maxBytes + 1;
  int result = Z_OK;
  for (;;) {
    if (produced == out.size()) {
      if (produced >= mostOutput) {
        inflateEnd(&stream);
        return std::unexpected(InflateFailure{failures::answerTooLarge(bounds.maxBytes), true});
      }
      size_t next = out.empty() ? std::max(kFirstOutput, input.size() * 4) : out.size() * 2;
      next = static_cast<size_t>(std::min<uint64_t>(next, mostOutput));
      if (bounds.grow) {
        if (auto room = bounds.grow(next - out.size()); !room) {
          inflateEnd(&stream);
          return std::unexpected(InflateFailure{std::move(room.error()), true});
        }
      }
      // Uninitialised: inflate writes every byte that counts. Memory of
      // exactly next bytes, as counted by grow.
      base::regrowUninitialized(out, next, produced);
    }
    const size_t room = std::min<size_t>(out.size() - produced, 1u << 30);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_STREAM_END) {
      // Another gzip member may follow.
      if (windowBits == kGzipWindowBits && stream.avail_in > 0 && stream.next_in[0] == 0x1F) {
        if (inflateReset(&stream) != Z_OK) break;
        continue;
      }
      break;
    }
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;  // cut short
    if (result != Z_OK && result != Z_BUF_ERROR) break;
  }
  const std::string message =
      stream.msg != nullptr ? stream.msg : "zlib-Fehler " + std::to_string(result);
  inflateEnd(&stream);
  if (result != Z_STREAM_END) {
    if (result == Z_BUF_ERROR || result == Z_OK)
      return std::unexpected(
          InflateFailure{failures::malformedBody("unvollständige komprimierte Daten")});
    return std::unexpected(
        InflateFailure{failures::malformedBody("fehlerhafte komprimierte Daten: " + message)});
  }
  if (produced > bounds.maxBytes) {
    return std::unexpected(InflateFailure{failures::answerTooLarge(bounds.maxBytes), true});
  }
  out.resize(produced);
  return out;
}

}  // namespace

base::Result<Body> decodeContent(Body body,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const DecodeBounds& bounds) {
  const std::vector<std::string> codings = codingsOf(headers);
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    if (body.empty()) break;
    switch (codingOf(*coding)) {
      case Coding::Identity:
        break;
      case Coding::Gzip: {
        auto decoded = inflateAll(body.view(), kGzipWindowBits, bounds);
        if (!decoded) return base::fail(std::move(decoded.error().error));
        body = Body(std::move(*decoded));
        break;
      }
      case Coding::Deflate: {
        // Raw data is not inflated as zlib first: that attempt's output
        // would count against the bounds besides the raw one's.
        const bool zlib = hasZlibHeader(body.view());
        auto decoded = inflateAll(body.view(), zlib ? kZlibWindowBits : kRawWindowBits, bounds);
        if (zlib && !decoded && !decoded.error().bounded)
          decoded = inflateAll(body.view(), kRawWindowBits, bounds);
        if (!decoded) return base::fail(std::move(decoded.error().error));
        body = Body(std::move(*decoded));
        break;
      }
      case Coding::Unknown:
        return base::fail(failures::unknownContentCoding(*coding));
    }
  }
  return body;
}

base::Result<std::string> decodeContent(
    std::string body, const std::vector<std::pair<std::string, std::string>>& headers,
    const DecodeBounds& bounds) {
  auto decoded = decodeContent(Body(std::move(body)), headers, bounds);
  if (!decoded) return base::fail(std::move(decoded.error()));
  return std::move(*decoded).takeString();
}

}  // namespace tarvik
