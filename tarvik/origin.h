// Where a DMS request goes: the origin of its URL (scheme and authority,
// with the proxy that carries it) and the hop, one request of an exchange
// ready to send. An event loop keeps the origin it parsed last, so that the
// URLs after it, which name the same DMS, are not parsed whole again.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "tarvik/cookie_store.h"
#include "tarvik/dial.h"

namespace tarvik {

struct TransportSettings;

// What the requests to one origin share. Made when a URL of the origin is
// parsed.
struct Origin {
  std::string text;  // the URL up to its path, as it stood
  std::string scheme;
  std::string encodedHostAndPort;
  std::string encodedHost;
  std::string port;                                          // as in the URL, "" when it names none
  std::optional<std::pair<std::string, std::string>> login;  // user and password, decoded
  HopTarget target;
  std::string poolKey;
};

// One request of an exchange, ready to send.
struct Hop {
  std::shared_ptr<const Origin> origin;
  std::string path;  // percent-encoded, as in the URL
  std::optional<std::string> query;
  std::string request;  // header and body, as they go on the wire
  bool head = false;
  const HopTarget& target() const { return origin->target; }
  CookieTarget cookieTarget() const { return CookieTarget{target().https, target().host, path}; }
};

// The op of the URL errors of an exchange with method: the method with only
// its first letter in upper case ("Get", "Post").
std::string methodOp(std::string_view method);

// Why a URL cannot be parsed, naming the first character that no URL may
// hold when there is one.
base::Error unusableURL(std::string_view url, const boost::system::error_code& ec);

// The hop for url, without its request bytes: split after lastOrigin when
// url names it, else parsed whole, lastOrigin then becoming its origin.
// Fails as the exchange reports it: a URL error whose op is op, or "parse"
// for a caller's URL (not redirected) that does not parse.
base::Result<Hop> makeHop(const TransportSettings& settings,
                          std::shared_ptr<const Origin>& lastOrigin, const std::string& url,
                          std::string_view op, bool redirected);

}  // namespace tarvik
