#include "cmd/viewer/base64.h"

#include <array>
#include <bit>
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

// The eight characters of in[0..5], from one 8-byte load (in[6] and in[7]
// are read but not used), four pair lookups and one 8-byte store.
inline void encodeSix(const unsigned char* in, char* out) {
  uint64_t word;
  std::memcpy(&word, in, 8);
  if constexpr (std::endian::native == std::endian::little) word = std::byteswap(word);
  char chars[8];
  std::memcpy(chars, &kPairs[2 * ((word >> 52) & 0xFFF)], 2);
  std::memcpy(chars + 2, &kPairs[2 * ((word >> 40) & 0xFFF)], 2);
  std::memcpy(chars + 4, &kPairs[2 * ((word >> 28) & 0xFFF)], 2);
  std::memcpy(chars + 6, &kPairs[2 * ((word >> 16) & 0xFFF)], 2);
  std::memcpy(out, chars, 8);
}

}  // namespace

char* encodeBase64(std::string_view src, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(src.data());
  size_t left = src.size();
  // Six bytes at a time while eight can be read; then three at a time.
  while (left >= 8) {
    encodeSix(in, out);
    in += 6;
    out += 8;
    left -= 6;
  }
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
