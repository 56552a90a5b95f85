#include "cmd/viewer/web/params.h"

#include <limits>

#include "base/text.h"

namespace viewer {

namespace {

struct ParsedInt {
  enum Kind { kValid, kSyntax, kRange } kind;
  int64_t value;  // the number, or for kRange the bound it lies beyond
};

// A signed decimal integer of 64 bits, the whole text being the number.
ParsedInt parseInt64(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return {ParsedInt::kSyntax, 0};

  // Accumulate the magnitude; 2^63 is the largest one a negative number may have.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t magnitude = 0;
  bool overflow = false;
  for (const char c : s) {
    if (c < '0' || c > '9') return {ParsedInt::kSyntax, 0};
    const auto digit = static_cast<uint64_t>(c - '0');
    if (overflow || magnitude > (kLimit - digit) / 10) {
      overflow = true;  // keep checking the form: trailing garbage is a syntax error
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  if (negative) {
    if (overflow) return {ParsedInt::kRange, std::numeric_limits<int64_t>::min()};
    return {ParsedInt::kValid, static_cast<int64_t>(0 - magnitude)};
  }
  if (overflow || magnitude == kLimit) {
    return {ParsedInt::kRange, std::numeric_limits<int64_t>::max()};
  }
  return {ParsedInt::kValid, static_cast<int64_t>(magnitude)};
}

}  // namespace

int64_t atoiDefault(std::string_view s, int64_t def) {
  const ParsedInt n = parseInt64(base::trimSpace(s));
  if (n.kind != ParsedInt::kValid || n.value <= 0) return def;
  return n.value;
}

int64_t parseDocID(std::string_view s) {
  const ParsedInt n = parseInt64(base::trimSpace(s));
  return n.kind == ParsedInt::kSyntax ? 0 : n.value;
}

}  // namespace viewer
