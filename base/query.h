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

// The first value of name, or "" when the name is absent.
std::string firstValue(const FormValues& values, const std::string& name);

// s escaped as a query component: ASCII letters, digits and "-_.~" stay, a
// blank becomes "+", every other byte "%XX" with upper-case hex digits.
std::string queryEscape(std::string_view s);

// name=value pairs joined by "&", names in ascending byte order, each name
// once per value; names and values escaped with queryEscape.
std::string encodeQuery(const FormValues& values);

}  // namespace base
