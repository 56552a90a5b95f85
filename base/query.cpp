/*
 * Decodes and encodes percent-escaped text and form-encoded queries. Both query readers run on
 * forEachQueryPair, so they drop the same segments and differ only in what their visitor keeps.
 * The encoders share appendPercentEncoded, which appends to the caller's string, so encodeQuery
 * needs no temporary string per name or value.
 */
#include "base/query.h"

#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

namespace base {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

// Boost.URL's rule for a valid escape is this one: a "%" followed by two
// hexadecimal digits, anything else refused.
std::optional<std::string> percentDecode(std::string_view s, Plus plus) {
  // Most names and values hold neither; they are taken as they stand.
  const std::string_view special = plus == Plus::Blank ? "%+" : "%";
  if (s.find_first_of(special) == std::string_view::npos) return std::string(s);
  const auto valid = boost::urls::make_pct_string_view(s);
  if (!valid) return std::nullopt;
  boost::urls::encoding_opts options;
  options.space_as_plus = plus == Plus::Blank;
  return valid->decode(options);
}

FormValues parseQuery(std::string_view raw) {
  FormValues values;
  forEachQueryPair(raw, [&](std::string name, std::string value) {
    values[std::move(name)].push_back(std::move(value));
    return true;
  });
  return values;
}

std::string firstQueryValue(std::string_view raw, std::string_view name) {
  std::string first;
  forEachQueryPair(raw, [&](std::string decodedName, std::string value) {
    // The first match ends the walk even if its value is empty, and later pairs are not decoded.
    if (decodedName != name) return true;
    first = std::move(value);
    return false;
  });
  return first;
}

std::string firstValue(const FormValues& values, const std::string& name) {
  const auto it = values.find(name);
  if (it == values.end() || it->second.empty()) return {};
  return it->second.front();
}

void appendPercentEncoded(std::string& out, std::string_view s, const CharSet& keep, Plus plus) {
  size_t run = 0;  // start of the kept bytes not yet appended
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    // Kept bytes go out in runs: for "ab/c" with "/" not kept, the slash first flushes "ab", then
    // "%2F" is written, and the append after the loop adds "c".
    if (keep.contains(c)) continue;
    out.append(s.substr(run, i - run));
    run = i + 1;
    if (c == ' ' && plus == Plus::Blank) {
      out += '+';
      continue;
    }
    // Where char is signed, a byte from 0x80 on would be negative and index outside the digit
    // table.
    const auto b = static_cast<unsigned char>(c);
    out += '%';
    out += kHexUpper[b >> 4];
    out += kHexUpper[b & 0xF];
  }
  out.append(s.substr(run));
}

std::string percentEncode(std::string_view s, const CharSet& keep, Plus plus) {
  std::string out;
  out.reserve(s.size());
  appendPercentEncoded(out, s, keep, plus);
  return out;
}

std::string encodeQuery(const FormValues& values) {
  std::string out;
  for (const auto& [name, list] : values) {
    for (const auto& value : list) {
      // An empty out means no pair was written yet, because even a pair with empty name and value
      // leaves a "=".
      if (!out.empty()) out += '&';
      appendPercentEncoded(out, name, charset::kQueryComponent, Plus::Blank);
      out += '=';
      appendPercentEncoded(out, value, charset::kQueryComponent, Plus::Blank);
    }
  }
  return out;
}

}  // namespace base
