// Masking of the configured credentials in error texts: by value in texts
// the DMS sent (scrub), by parameter name in URLs (redactURL, redactError),
// and the login of a proxy URL wherever an error text names one
// (redactProxyURL). Free functions, so that a caller needs the settings and
// no client.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik {

struct Config;
struct ProxySettings;

// The query parameter names that redactURL masks.
inline constexpr std::string_view sensitiveParams[] = {"apiKey", "pass", "user"};

// s with every occurrence of the API key, password and user name of
// credentials, then of the password and user of each proxy URL of proxies,
// plain and query-escaped, replaced by "***"; a proxy's password and user
// also as the URL writes them, percent-encoded. Empty ones replace nothing.
std::string scrub(std::string_view s, const Config& credentials, const ProxySettings& proxies);

// A proxy URL as error texts show it: its user information (user and
// password) replaced by "***", "http://***@proxy.example:3128"; a URL
// without one unchanged. The user information is everything after
// "scheme://" (or from the start, for a proxy given without a scheme) up to
// the last "@", so that a URL too broken to parse is cut the same way.
std::string redactProxyURL(std::string_view url);

// err with the credential query parameters of its URL error masked; the
// URL error itself, without any wrapper. Other errors come back unchanged.
base::Error redactError(const base::Error& err);

// raw with the values of apiKey, pass and user replaced by "***" and the
// query written anew (names sorted, values escaped as in a request).
std::string redactURL(std::string_view raw);

}  // namespace tarvik
