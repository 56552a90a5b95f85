// Decoding of a request's query string into form values. Both handlers read
// their parameters through it, so "doc", "page", "height" and the search
// criteria are decoded by the same rules.
#pragma once

#include <string>
#include <string_view>

#include "tarvik/text.h"

namespace viewer {

// Decodes raw (the query without "?") as form-encoded pairs separated by "&".
// In names and values "+" is a blank and "%XX" the byte XX. An empty segment
// is skipped; a segment that contains ";" or a malformed percent escape is
// dropped without a message; a segment without "=" has an empty value. The
// values of a repeated name keep the order in which they stood.
tarvik::FormValues parseQuery(std::string_view raw);

// The first value of name, or "" when the name is absent.
std::string firstValue(const tarvik::FormValues& values, const std::string& name);

}  // namespace viewer
