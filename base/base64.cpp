#include "base/base64.h"

#include <immintrin.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace base {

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

// 24 input bytes to 32 characters in AVX2 registers, as long as 28 bytes
// can be read (each half loads 16 bytes and uses 12). The bits of every
// three bytes are spread into four 6-bit values with two multiplies, and the
// values become characters through a 16-entry table of offsets: one class
// per range of the alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/").
// Returns how many input bytes it used.
[[gnu::target("avx2")]] size_t encodeWithAVX2(const unsigned char* in, size_t left, char*& out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                          1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,  //
                       'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                       '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
  size_t used = 0;
  while (left - used >= 28) {
    const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + used));
    const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + used + 12));
    const __m256i bytes = _mm256_shuffle_epi8(_mm256_set_m128i(high, low), spread);
    // Per 32-bit group of bytes b1 b0 b2 b1 (big end first): the four 6-bit
    // values, each in a byte of its own.
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(bytes, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(ac, bd);
    // Class of each value: 0 for 0..25 ("A"), 13 for 26..51, 1..12 above.
    __m256i classes = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), values);
    classes = _mm256_or_si256(classes, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, classes));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    used += 24;
    out += 32;
  }
  return used;
}

bool haveAVX2() {
  static const bool have = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
  return have;
}

}  // namespace

char* encodeBase64(std::string_view src, char* out) {
  const auto* in = reinterpret_cast<const unsigned char*>(src.data());
  size_t left = src.size();
  if (haveAVX2()) {
    const size_t used = encodeWithAVX2(in, left, out);
    in += used;
    left -= used;
  }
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

}  // namespace base
