// The JSON reader and both decoders of DMS answers (the attribute list and
// the search hits) on any answer body, and the JSON string writer on any
// text. The first byte picks the unit, the rest is its input.
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "tarvik/json.h"
#include "tarvik/search_decode.h"

using fuzzing::require;

namespace {

// Every valid UTF-8 sequence as it is, every invalid byte as U+FFFD: what a
// JSON string written by appendJSONString must read back as.
std::string validUTF8(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::Rune r = base::decodeRune(s, i);
    if (r.value == 0xFFFD && r.width == 1) {
      base::appendRune(out, 0xFFFD);
    } else {
      out.append(s.substr(i, static_cast<size_t>(r.width)));
    }
    i += static_cast<size_t>(r.width);
  }
  return out;
}

void checkWriter(std::string_view text) {
  std::string written;
  tarvik::appendJSONString(written, text);
  // Safe inside HTML and a script: none of these may stand in it raw.
  for (const char c : written) {
    const auto b = static_cast<unsigned char>(c);
    require(b >= 0x20 && c != '<' && c != '>' && c != '&', "the written string is HTML-safe",
            written);
  }
  require(written.find("\xE2\x80\xA8") == std::string::npos &&
              written.find("\xE2\x80\xA9") == std::string::npos,
          "U+2028 and U+2029 are escaped", written);
  const auto read = tarvik::parseJSON(written);
  require(read.has_value() && read->is_string(), "the written string is valid JSON", written);
  require(std::string_view(read->get_string()) == validUTF8(text),
          "the string reads back as the text", written);
}

// The reader's own rules on top of the JSON grammar: one whole value, nothing
// before or after it but white space. (Writing a read value back is the
// JSON library's business, and its doubles need not come back bit for bit.)
void checkReader(std::string_view body) {
  const auto value = tarvik::parseJSON(body);
  const bool blank = body.find_first_not_of(" \t\r\n") == std::string_view::npos;
  if (blank) require(!value.has_value(), "empty or blank text is an error", body);
  if (!value) return;
  require(!tarvik::parseJSON(std::string(body) + " ]"), "text after the value is an error", body);
  require(!tarvik::parseJSON(std::string(body) + " " + std::string(body)),
          "a second value after the first is an error", body);
}

void checkAttributeList(std::string_view body) {
  const auto value = tarvik::parseJSON(body);
  if (!value) return;
  const auto attributes = tarvik::decodeAttributeList(*value);
  if (!attributes) {
    require(!value->is_null(), "null is an empty list, not an error");
    return;
  }
  const size_t members = value->is_object() ? value->get_object().size() : 0;
  require(value->is_null() || value->is_object(), "only an object or null is a list");
  require(attributes->size() == members, "one attribute per member", body);
}

void checkDocuments(std::string_view body) {
  const auto value = tarvik::parseJSON(body);
  if (!value) return;
  const auto hits = tarvik::decodeDocuments(*value);
  if (!hits) return;
  require(value->is_null() || value->is_array(), "only an array or null holds hits", body);
  const size_t elements = value->is_array() ? value->get_array().size() : 0;
  require(hits->size() == elements, "one hit per element, none dropped", body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      checkReader(rest);
      break;
    case 1:
      checkAttributeList(rest);
      break;
    case 2:
      checkDocuments(rest);
      break;
    default:
      checkWriter(rest);
      break;
  }
  return 0;
}
