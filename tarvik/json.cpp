/*
 * Reads JSON text into boost::json values and writes single strings back as JSON literals. The two
 * directions share no state: parsing reports bad text through base::Result, while the writer
 * cannot fail and appends to the caller's buffer, so a body can be built up piece by piece.
 */
#include "tarvik/json.h"

#include <boost/json/parse.hpp>

#include "base/text.h"

namespace tarvik {

namespace {

// Nesting allowed in DMS answers; deeper JSON is refused.
constexpr unsigned kMaxJSONDepth = 1000;

constexpr char32_t kReplacement = 0xFFFD;
constexpr char kHexLower[] = "0123456789abcdef";

// Writes four digits, highest first: 0x2028 gives 2, 0, 2, 8. A value above 0xFFFF would lose its
// upper bits; the callers here pass ASCII bytes and two code points below that.
void appendUnicodeEscape(std::string& out, char32_t r) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHexLower[(r >> shift) & 0xF];
}

}  // namespace

base::Result<boost::json::value> parseJSON(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = kMaxJSONDepth;
  // Invalid UTF-8 inside strings is kept; it becomes U+FFFD wherever the
  // text is lower-cased or written again.
  options.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec, {}, options);
  if (ec) return base::fail(base::ErrorKind::Malformed, "json: " + ec.message());
  return value;
}

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  // No increment here: an ASCII byte advances i by one, anything else by its decoded width, so i
  // stands at the start of a character on each round.
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        // JSON allows these three unescaped; the escape keeps a string such as "</script>" from
        // ending the element it is embedded in.
        case '<':
        case '>':
        case '&':
          appendUnicodeEscape(out, b);
          break;
        default:
          if (b < 0x20) {
            appendUnicodeEscape(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    const base::Rune r = base::decodeRune(s, i);
    if (r.value == kReplacement && r.width == 1) {
      out += "\\ufffd";  // an invalid byte; a real U+FFFD is three bytes wide
    } else if (r.value == 0x2028 || r.value == 0x2029) {
      appendUnicodeEscape(out, r.value);
    } else {
      out.append(s.substr(i, r.width));
    }
    i += r.width;
  }
  out += '"';
}

}  // namespace tarvik
