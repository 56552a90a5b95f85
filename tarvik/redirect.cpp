/*
 * Decides whether an HTTP answer is followed and works out the next request. followsRedirect joins
 * the status list of isFollowedRedirect with the Location that headerValue finds;
 * redirectedRequest then gives the method and whether the body goes along, and resolveLocation the
 * absolute URL. The functions share no state and work from their arguments alone.
 */
#include "tarvik/redirect.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/query.h"
#include "base/text.h"

namespace tarvik {

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectedRequest redirectedRequest(int status, std::string_view method) {
  // A HEAD answered with 303 falls through to the last return and stays a HEAD.
  if (((status == 301 || status == 302) && method == "POST") ||
      (status == 303 && method != "HEAD")) {
    return {"GET", false};
  }
  if (status == 307 || status == 308) return {std::string(method), true};
  return {std::string(method), false};
}

base::Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  location = base::trimSpace(location);
  if (std::ranges::any_of(location, [](char c) { return base::charset::kControl.contains(c); }))
    return base::fail(base::ErrorKind::Malformed,
                      "Weiterleitung mit Steuerzeichen im Ziel " + base::quote(location));
  // Servers put blanks, non-ASCII and other bytes no URL may hold into
  // Location values; they are sent percent-encoded, as browsers do.
  const std::string encoded = base::percentEncode(location, base::charset::kLocationReference);
  const auto baseURL = boost::urls::parse_uri(base);
  const auto reference = boost::urls::parse_uri_reference(encoded);
  if (!baseURL || !reference)
    return base::fail(base::ErrorKind::Malformed,
                      "unbrauchbares Ziel der Weiterleitung " + base::quote(location));
  boost::urls::url target;
  if (const auto resolved = boost::urls::resolve(*baseURL, *reference, target); !resolved) {
    return base::fail(base::ErrorKind::Malformed,
                      "unbrauchbares Ziel der Weiterleitung " + base::quote(location));
  }
  target.remove_fragment();
  const std::string scheme = base::toLower(target.scheme());
  // The scheme alone is not enough: "http:list" has an accepted scheme but no authority, so there
  // is no host to connect to.
  if ((scheme != "http" && scheme != "https") || !target.has_authority() ||
      target.encoded_host().empty()) {
    return base::fail(base::ErrorKind::Malformed,
                      "Weiterleitung auf nicht unterstütztes Ziel " + base::quote(location));
  }
  std::string resolved(target.buffer());
  if (target.encoded_path().empty()) {
    // scheme "://" authority, then the path that every request names.
    resolved.insert(target.scheme().size() + 3 + target.encoded_authority().size(), "/");
  }
  return resolved;
}

// The returned view points into headers, so it is valid only while they live unchanged.
std::optional<std::string_view> headerValue(
    const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [field, value] : headers) {
    if (base::equalFoldASCII(field, name)) return value;
  }
  return std::nullopt;
}

bool followsRedirect(int status, const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!isFollowedRedirect(status)) return false;
  // The first Location decides: if it is blank, the exchange ends here even when a second one
  // names a target.
  const auto location = headerValue(headers, "location");
  return location && !base::trimSpace(*location).empty();
}

}  // namespace tarvik
