// JSON as the client exchanges it with the DMS: the reader that every answer
// body goes through, and the compact writer for request bodies.
#pragma once

#include <boost/json/value.hpp>

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik {

// The whole text as one JSON value. Empty text, white space only and text
// after the value are errors; invalid UTF-8 inside strings is kept as it is.
base::Result<boost::json::value> parseJSON(std::string_view text);

// Appends s as a JSON string: the short escapes for " \ \b \f \n \r \t, other
// control characters as \u00xx (lower-case hex), "<", ">", "&", U+2028 and
// U+2029 as \u escapes, every byte that is not part of valid UTF-8 as
// \ufffd, everything else as its UTF-8 bytes. Safe to embed in HTML.
void appendJSONString(std::string& out, std::string_view s);

}  // namespace tarvik
