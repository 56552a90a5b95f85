// Redirects by the usual HTTP client rules: which answers are followed,
// where they lead and what the next request of the exchange is.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tarvik {

// True for the statuses that are followed when the answer names a
// Location: 301, 302, 303, 307 and 308. Other 3xx answers are final.
bool isFollowedRedirect(int status);

// What changes in the request when it follows a redirect.
struct RedirectedRequest {
  std::string method;
  bool keepsBody = true;  // false: sent without body and without Content-Type
};

// 301 and 302 turn a POST into a GET, 303 turns everything but HEAD into a
// GET, each without body; 307 and 308 keep method and body.
RedirectedRequest redirectedRequest(int status, std::string_view method);

// The URL a Location value leads to from the URL of the request it
// answered: a relative reference is resolved against base (RFC 3986), a
// fragment is dropped, blanks and non-ASCII bytes are percent-encoded as
// browsers do. Fails for a value that is no URL reference, contains control
// characters, or leads to a scheme other than http and https.
base::Result<std::string> resolveLocation(std::string_view base, std::string_view location);

// The value of the first header field called name (any letter case).
std::optional<std::string_view> headerValue(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name);

// True when the exchange goes on at the answer's Location: a followed
// status with a Location that is not blank.
bool followsRedirect(int status, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tarvik
