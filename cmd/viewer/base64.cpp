#include "cmd/viewer/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace viewer {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value, so that three input bytes take
// two table loads instead of four.
constexpr std::array<char, 2 * 4096> makePairTable() {
  std::array<char, 2 * 4096> table{};
  for (size_t v = 0; v < 4096; ++v) {
    table[2 * v] = kAlphabet[v >> 6];
    table[2 * v + 1] = kAlphabet[v & 63];
  }
  return table;
}
constexpr auto kPairs = makePairTable();

}  // namespace

char* encodeBase64(std::string_view src, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(src.data());
  size_t left = src.size();
  while (left >= 3) {
    const uint32_t group = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
    std::memcpy(out, &kPairs[2 * (group >> 12)], 2);
    std::memcpy(out + 2, &kPairs[2 * (group & 0xFFF)], 2);
    in += 3;
    out += 4;
    left -= 3;
  }
  if (left == 0) return out;
  const uint32_t group = uint32_t{in[0]} << 16 | (left == 2 ? uint32_t{in[1]} << 8 : 0);
  out[0] = kAlphabet[group >> 18];
  out[1] = kAlphabet[(group >> 12) & 63];
  out[2] = left == 2 ? kAlphabet[(group >> 6) & 63] : '=';
  out[3] = '=';
  return out + 4;
}

std::string base64(std::string_view src) {
  std::string text;
  // The operation returns the length it wrote rather than echo its size
  // argument: libstdc++ 12 passes the grown capacity there, not the length.
  text.resize_and_overwrite(base64Size(src.size()),
                            [&](char* p, size_t) { return encodeBase64(src, p) - p; });
  return text;
}

}  // namespace viewer
