// Masking of the configured credentials in error texts: by value in texts
// the DMS sent (scrub), by parameter name in URLs (redactURL, redactError).
// Free functions, so that a caller needs the settings and no client.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik {

struct Config;

// The query parameter names that redactURL masks.
inline constexpr std::string_view sensitiveParams[] = {"apiKey", "pass", "user"};

// s with every occurrence of the API key, password and user name of
// credentials, plain and query-escaped, replaced by "***". Empty credentials
// replace nothing.
std::string scrub(std::string_view s, const Config& credentials);

// err with the credential query parameters of its URL error masked; the
// URL error itself, without any wrapper. Other errors come back unchanged.
base::Error redactError(const base::Error& err);

// raw with the values of apiKey, pass and user replaced by "***" and the
// query written anew (names sorted, values escaped as in a request).
std::string redactURL(std::string_view raw);

}  // namespace tarvik
