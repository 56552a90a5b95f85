/*
 * Quotes, escapes, trims, lower-cases, compares and splits UTF-8 text that may hold invalid bytes.
 * The rune-wise functions rest on decodeRune, which reports an invalid byte as U+FFFD with width
 * 1, whereas a U+FFFD really in the text has width 3. Callers advance by that width, which is at
 * least 1, so their loops always move on. ICU supplies the character classes and case mappings
 * beyond the ranges checked directly.
 */
#include "base/text.h"

#include <unicode/uchar.h>

#include <cstdint>
#include <utility>

namespace base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHexLower[] = "0123456789abcdef";

// Printable as Go defines it: letters, marks, numbers, punctuation, symbols
// and the ASCII blank. In Latin-1 that leaves out the no-break space and the
// soft hyphen.
bool isPrintRune(char32_t r) {
  if (r < 0x100) {
    return (r >= 0x20 && r < 0x7F) || (r >= 0xA1 && r != 0xAD);
  }
  switch (u_charType(static_cast<UChar32>(r))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_CONNECTOR_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_MATH_SYMBOL:
    case U_CURRENCY_SYMBOL:
    case U_MODIFIER_SYMBOL:
    case U_OTHER_SYMBOL:
      return true;
    default:
      return false;
  }
}

// Writes exactly the given number of digits, highest first and padded with zeros: 0xA with 2
// digits gives "0a". Higher bits of v are dropped.
void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHexLower[(v >> shift) & 0xF];
}

// The escape of a rune that is not printable: the short escapes of Go's
// strconv, else \xHH for ASCII controls, \uHHHH or \UHHHHHHHH.
std::string controlEscape(char32_t c) {
  static constexpr std::pair<char32_t, std::string_view> kShort[] = {
      {'\a', "\\a"}, {'\b', "\\b"}, {'\f', "\\f"}, {'\n', "\\n"},
      {'\r', "\\r"}, {'\t', "\\t"}, {'\v', "\\v"},
  };
  for (const auto& [rune, escape] : kShort) {
    if (c == rune) return std::string(escape);
  }
  std::string out;
  if (c < ' ' || c == 0x7F) {
    out += "\\x";
    appendHex(out, c, 2);
  } else if (c < 0x10000) {
    out += "\\u";
    appendHex(out, c, 4);
  } else {
    out += "\\U";
    appendHex(out, c, 8);
  }
  return out;
}

}  // namespace

// Needs i < s.size(). The lead byte fixes how many bytes follow, the first bits of the code point
// and the smallest value that may take this length. Any failure consumes one byte only, so the
// next call tries the byte after it as a new start.
Rune decodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t cp;
  char32_t min;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII. They end as
  // invalid below, like stray continuation bytes and lead bytes above 0xF4.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {kReplacement, 1};
  }
  if (i + need >= s.size()) return {kReplacement, 1};
  for (int k = 1; k <= need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {kReplacement, 1};
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, goes to 0x82 and ends as
    // 0x20AC, with width 3.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not exclude everything: E0 80 80 gives 0, below its minimum of 0x800;
  // ED A0 80 gives the surrogate 0xD800; F4 90 80 80 gives 0x110000, past the last code point.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {kReplacement, 1};
  return {cp, need + 1};
}

// Encodes r in the shortest form without checking it, so callers must pass a valid code point.
// U+00E9 becomes C3 A9: 0xC0 | 3, then 0x80 | 0x29.
void appendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const Rune r = decodeRune(s, i);
    // The width tells an invalid byte, shown as \xHH, from a U+FFFD in the text, which counts as a
    // printable symbol and is copied.
    if (r.value == kReplacement && r.width == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    i += r.width;
    const char32_t c = r.value;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (isPrintRune(c)) {
      appendRune(out, c);
    } else {
      out += controlEscape(c);
    }
  }
  out += '"';
  return out;
}

std::string escapeControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto byte = static_cast<unsigned char>(s[i]);
    // ASCII needs no decoding. Unlike in quote, quotation marks and backslashes stay as they are.
    if (byte < 0x80) {
      if (byte < 0x20 || byte == 0x7F) {
        out += controlEscape(byte);
      } else {
        out += static_cast<char>(byte);
      }
      i += 1;
      continue;
    }
    // An invalid byte has width 1 and is copied as it stands.
    const Rune r = decodeRune(s, i);
    // Covers the C1 controls and the line and paragraph separators, which would otherwise pass as
    // ordinary multi-byte runes.
    const bool controlOrSeparator = r.width > 1 && ((r.value >= 0x80 && r.value <= 0x9F) ||
                                                    r.value == 0x2028 || r.value == 0x2029);
    if (controlOrSeparator) {
      out += controlEscape(r.value);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

bool isSpaceRune(char32_t r) {
  // The range from \t to \r also takes in \n, \v and \f.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

std::string_view trimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    const Rune r = decodeRune(s, begin);
    if (!isSpaceRune(r.value)) break;
    begin += r.width;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last rune: at most four bytes.
    size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    Rune r = decodeRune(s, start);
    // Stepping back can reach a rune that ends too early: in C3 A9 80 it lands on C3, whose rune
    // is two bytes wide and ends before the stray 80. That last byte then counts alone as invalid,
    // which is no space, and trimming stops.
    if (start + r.width != end) {
      r = {kReplacement, 1};  // the last byte is not the end of a valid rune
      start = end - 1;
    }
    if (!isSpaceRune(r.value)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out += (b >= 'A' && b <= 'Z') ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b);
      ++i;
      continue;
    }
    const Rune r = decodeRune(s, i);
    // Each rune maps to one rune without regard to context. The result can differ in length from
    // s; an invalid byte, for one, is written as the three bytes of U+FFFD.
    appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(r.value))));
    i += r.width;
  }
  return out;
}

// Compares rune by rune under simple case folding, which maps one rune to one, so "ß" does not
// equal "ss". The two indexes advance separately because equal runes may differ in width: "k"
// takes one byte and the Kelvin sign U+212A, which folds to it, three.
bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Rune ra = decodeRune(a, i);
    const Rune rb = decodeRune(b, j);
    if (ra.value != rb.value &&
        u_foldCase(static_cast<UChar32>(ra.value), U_FOLD_CASE_DEFAULT) !=
            u_foldCase(static_cast<UChar32>(rb.value), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += ra.width;
    j += rb.width;
  }
  // Both texts must be used up, or a mere prefix would count as equal.
  return i == a.size() && j == b.size();
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so different sizes settle the answer. Bytes outside A-Z
  // and a-z must match exactly.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains from is not
  // replaced again: "a" to "aa" turns "aba" into "aabaa". from must not be empty, as an empty text
  // is found at every position and the loop would not end.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// The entries view s, which must outlive them. Blank entries are dropped, so " a, ,b" gives "a"
// and "b".
std::vector<std::string_view> splitList(std::string_view s) {
  std::vector<std::string_view> entries;
  for (size_t start = 0;;) {
    const size_t comma = s.find(',', start);
    // Without a further comma the count is far larger than what is left, and substr cuts it to the
    // end of s. After a trailing comma start equals s.size(), which substr still accepts, giving
    // an empty entry.
    const std::string_view entry = trimSpace(s.substr(start, comma - start));
    if (!entry.empty()) entries.push_back(entry);
    if (comma == std::string_view::npos) return entries;
    start = comma + 1;
  }
}

}  // namespace base
