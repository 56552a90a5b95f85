/*
 * Turns a URL into a hop whose origin, with login, proxy and pool key, is shared with other hops.
 * makeHop first tries to split the URL after the loop's last origin and parses it whole only when
 * that fails, then builds a new origin and remembers it. Failures leave as URL errors that carry
 * the op and the URL.
 */
#include "tarvik/origin.h"

#include <boost/url/parse.hpp>

#include "base/text.h"
#include "tarvik/transport.h"
#include "tarvik/url_tail.h"

namespace tarvik {

namespace {

// The origin of a parsed URL; fails for an unusable URL or proxy.
base::Result<std::shared_ptr<const Origin>> makeOrigin(const TransportSettings& settings,
                                                       boost::urls::url_view url) {
  // Lower-cased only for the comparisons and the proxy choice; origin->scheme keeps the URL's own
  // spelling.
  const std::string scheme = base::toLower(url.scheme());
  if (scheme != "http" && scheme != "https") {
    return base::fail(base::ErrorKind::Malformed,
                      "nicht unterstütztes Protokoll " + base::quote(url.scheme()));
  }
  if (!url.has_authority() || url.encoded_host().empty())
    return base::fail(base::ErrorKind::Malformed, "URL ohne Host");
  auto origin = std::make_shared<Origin>();
  origin->text = originText(url);
  origin->scheme = url.scheme();
  origin->encodedHostAndPort = url.encoded_host_and_port();
  origin->encodedHost = url.encoded_host();
  origin->port = url.port();
  if (url.has_userinfo()) origin->login.emplace(url.user(), url.password());
  HopTarget& target = origin->target;
  target.https = scheme == "https";
  target.host = url.host_address();
  target.port = url.has_port() && !url.port().empty() ? std::string(url.port())
                                                      : std::string(target.https ? "443" : "80");
  if (!settings.insecureTLS) {
    const std::string proxy = settings.proxy.proxyFor(scheme, target.host, url.port());
    if (!proxy.empty()) {
      auto endpoint = parseProxyURL(proxy);
      if (!endpoint) return base::fail(std::move(endpoint.error()));
      target.proxy = std::move(*endpoint);
    }
  }
  // Derived from target as it stands, so it comes after host, port and proxy are set.
  origin->poolKey = target.poolKey();
  return origin;
}

}  // namespace

std::string methodOp(std::string_view method) {
  std::string op = base::toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 'a' + 'A');
  return op;
}

base::Error unusableURL(std::string_view url, const boost::system::error_code& ec) {
  constexpr std::string_view kNeverInURL = " \"<>\\^`{|}";
  // Works byte by byte, so of a multi-byte UTF-8 character only the first byte is quoted. A URL
  // without such a byte, for instance one with a broken percent escape, gets the parser's message
  // instead.
  for (const char c : url) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b >= 0x7F || kNeverInURL.find(c) != std::string_view::npos) {
      return base::Error(base::ErrorKind::Malformed,
                         "invalid character " + base::quote(std::string_view(&c, 1)) + " in URL");
    }
  }
  return base::Error(base::ErrorKind::Malformed, "invalid URL (" + ec.message() + ")");
}

base::Result<Hop> makeHop(const TransportSettings& settings,
                          std::shared_ptr<const Origin>& lastOrigin, const std::string& url,
                          std::string_view op, bool redirected) {
  Hop hop;
  if (lastOrigin) {
    if (const auto tail = tailAfterOrigin(url, lastOrigin->text)) {
      // Sharing the pointer keeps this origin alive for the hop even after another URL replaces
      // lastOrigin.
      hop.origin = lastOrigin;
      hop.path = tail->path;
      if (tail->query) hop.query.emplace(*tail->query);
      return hop;
    }
  }
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    // The caller's URL fails as one that does not parse; a redirect's
    // target as the exchange that led there.
    const std::string failedOp = redirected ? std::string(op) : "parse";
    return base::fail(base::Error::urlError(failedOp, url, unusableURL(url, parsed.error())));
  }
  auto origin = makeOrigin(settings, *parsed);
  if (!origin)
    return base::fail(base::Error::urlError(std::string(op), url, std::move(origin.error())));
  // Set only after makeOrigin succeeded, so a refused URL leaves the earlier origin in place. The
  // copy has to precede the move in the next statement, which empties *origin.
  lastOrigin = *origin;
  hop.origin = std::move(*origin);
  hop.path = parsed->encoded_path();
  // A URL ending in "?" gets an empty query, one without "?" gets none; the two stay distinct.
  if (parsed->has_query()) hop.query.emplace(parsed->encoded_query());
  return hop;
}

}  // namespace tarvik
