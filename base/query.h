// Query strings: percent-decoding, the form-encoded pairs of a query, and
// their encoding for a request. The program decodes its request queries and
// paths here, the DMS client masks the credentials of its URLs with the same
// parser, and the substitute DMS reads the login's query with it, so one
// rule decides everywhere what a query holds.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Form values: a parameter name with its values in order; std::map keeps the
// names in ascending byte order, which is the order they are encoded in.
using FormValues = std::map<std::string, std::vector<std::string>>;

// How percentDecode reads "+": as a blank (query components) or as itself
// (paths).
enum class Plus { Blank, Literal };

// s with every "%XX" replaced by the byte XX; nullopt when a "%" is not
// followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view s, Plus plus);

// Decodes raw (the query without "?") as form-encoded pairs separated by "&".
// In names and values "+" is a blank and "%XX" the byte XX. An empty segment
// is skipped; a segment that contains ";" or a malformed percent escape is
// dropped without a message; a segment without "=" has an empty value. The
// values of a repeated name keep the order in which they stood.
FormValues parseQuery(std::string_view raw);

// Calls visit(name, value) with each pair of raw that parseQuery keeps, in
// the order they stand, decoded; stops early when visit returns false.
template <class Visit>
void forEachQueryPair(std::string_view raw, Visit&& visit);

// The first value of name in raw, or "" when the name is absent: what
// firstValue(parseQuery(raw), name) gives, without building the whole map.
std::string firstQueryValue(std::string_view raw, std::string_view name);

// The first value of name, or "" when the name is absent.
std::string firstValue(const FormValues& values, const std::string& name);

// s escaped as a query component: ASCII letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view s);

// name=value pairs joined by "&", names in ascending byte order, each name
// once per value; names and values escaped with queryEscape.
std::string encodeQuery(const FormValues& values);

template <class Visit>
void forEachQueryPair(std::string_view raw, Visit&& visit) {
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    const std::string_view segment = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (segment.empty() || segment.find(';') != std::string_view::npos) continue;

    const size_t eq = segment.find('=');
    const std::string_view rawName = segment.substr(0, eq);
    const std::string_view rawValue =
        eq == std::string_view::npos ? std::string_view{} : segment.substr(eq + 1);
    auto name = percentDecode(rawName, Plus::Blank);
    auto value = percentDecode(rawValue, Plus::Blank);
    if (!name || !value) continue;
    if (!visit(std::move(*name), std::move(*value))) return;
  }
}

}  // namespace base
