/*
 * Splits a raw query into segments, decodes each name and value, and collects them in a map of
 * value lists from which firstValue reads. Splitting comes before decoding, so an escaped "%26" or
 * "%3D" stays data and never separates.
 */
#include "cmd/viewer/query.h"

#include <optional>

namespace viewer {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One query component decoded, or nullopt when a "%" is not followed by two
// hex digits.
std::optional<std::string> unescapeComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Both digits must lie inside s: "%4" has size 2 and fails at i = 0, while "%41" passes and
      // gives 4 << 4 | 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

tarvik::FormValues parseQuery(std::string_view raw) {
  tarvik::FormValues values;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view segment = raw.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the last segment would repeat forever.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (segment.empty() || segment.find(';') != std::string_view::npos) continue;

    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
    const size_t eq = segment.find('=');
    const std::string_view rawName = segment.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
    auto name = unescapeComponent(rawName);
    auto value = unescapeComponent(rawValue);
    if (!name || !value) continue;
    values[std::move(*name)].push_back(std::move(*value));
  }
  return values;
}

// Uses find because values is const; an absent name and an empty first value look alike to the
// caller.
std::string firstValue(const tarvik::FormValues& values, const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

}  // namespace viewer
