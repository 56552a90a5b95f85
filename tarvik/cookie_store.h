// The cookie store of the DMS transport: what the DMS sets with Set-Cookie
// goes back with every later request it applies to. One store serves every
// event loop, so a login on one loop carries the session for all of them.
//
// Storage and matching follow RFC 6265 (sections 5.1 to 5.4) the way
// standard library cookie jars do, without a public-suffix list:
// - A cookie without Domain attribute is host-only: sent to exactly the host
//   that set it. A Domain attribute that the host domain-matches makes it a
//   domain cookie, sent to that domain and its subdomains; any other Domain
//   drops the cookie. On an IP address host a Domain attribute must equal
//   the address, and the cookie stays host-only.
// - A Path attribute that does not start with "/" is replaced by the default
//   path (the request path up to its last "/"); a cookie is sent to request
//   paths that path-match it.
// - Max-Age (seconds; 0 or less: expired) wins over Expires; a cookie with
//   neither lives as long as the store. An expired cookie deletes the stored
//   one of the same name, domain and path.
// - A new cookie replaces the stored one of the same name, domain and path
//   and keeps its creation time.
// - Secure cookies go only over https.
// - The Cookie header lists cookies with longer paths first, equal paths in
//   order of creation.
// HttpOnly and SameSite do not matter to a client that runs no scripts and
// makes no cross-site requests; they are accepted and ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvik {

// One Set-Cookie header value taken apart (RFC 6265 section 5.2), before the
// store judges it against the request.
struct SetCookie {
  std::string name;
  std::string value;
  std::optional<std::string> domain;  // lower-case, one leading "." removed
  std::optional<std::string> path;    // as given, also when it is unusable
  std::optional<std::chrono::sys_seconds> expires;
  std::optional<int64_t> maxAgeSeconds;
  bool secure = false;
  bool httpOnly = false;
};

// nullopt for a value without "=" in its first part, with an empty name, or
// with control characters in name or value (they could not be sent back).
// Unknown attributes and attribute values that cannot be read (an Expires
// date that is none, an empty Domain) are ignored, as the RFC asks; of an
// attribute given twice the last one counts.
std::optional<SetCookie> parseSetCookie(std::string_view header);

// A cookie date (RFC 6265 section 5.1.1): "Sun, 06 Nov 1994 08:49:37 GMT"
// and the many variants servers send, read as UTC; nullopt when it is none.
// Whole seconds, so that the years up to 9999 that servers like to send fit.
std::optional<std::chrono::sys_seconds> parseCookieDate(std::string_view text);

// Where a request goes, as far as cookies are concerned.
struct CookieTarget {
  bool https = false;
  std::string_view host;  // without port and brackets; any letter case
  std::string_view path;  // the request path without query, "" for "/"
};

class CookieStore {
 public:
  using Clock = std::chrono::system_clock;

  // Stores what the Set-Cookie values of an answer from target set.
  // Cookies that the RFC's storage model rejects are dropped silently.
  void store(const CookieTarget& target, const std::vector<std::string_view>& setCookies,
             Clock::time_point now = Clock::now());

  // The Cookie header value for a request to target ("a=1; b=2"), or "" when
  // no cookie applies. Expired cookies are removed on the way.
  std::string cookieHeader(const CookieTarget& target, Clock::time_point now = Clock::now());

  // How many cookies are stored (expired ones included until they are next
  // looked at).
  size_t size() const;

  // Limits that keep a misbehaving server from growing the store without
  // end: a cookie whose name and value together are longer is dropped, and
  // beyond the count the cookie created first goes.
  static constexpr size_t kMaxCookieBytes = 4096;
  static constexpr size_t kMaxCookies = 3000;

 private:
  struct Cookie {
    std::string name;
    std::string value;
    std::string domain;  // the host for host-only cookies
    std::string path;
    bool hostOnly = true;
    bool secure = false;
    std::chrono::sys_seconds expires;  // the largest value for cookies without expiry
    Clock::time_point created;
    uint64_t sequence = 0;  // orders cookies created in the same clock tick
  };

  void storeOne(const CookieTarget& target, SetCookie cookie, Clock::time_point now);

  mutable std::mutex mu_;
  std::vector<Cookie> cookies_;  // guarded by mu_
  uint64_t nextSequence_ = 0;    // guarded by mu_
};

}  // namespace tarvik
