/*
 * Turns Set-Cookie values into stored cookies and stored cookies back into a Cookie header.
 * store() parses each value with parseSetCookie, which reads Expires dates through
 * parseCookieDate; storeOne then checks the result against the request target, fills in domain,
 * path and expiry, and adds, replaces or deletes an entry of cookies_. cookieHeader purges expired
 * entries, filters the rest by host, path and scheme, and sorts what is left. The public methods
 * hold mu_ while they touch cookies_, so several threads may call them; the parsing functions keep
 * no state. Domains are compared byte for byte, so both sides are lower-cased beforehand.
 */
#include "tarvik/cookie_store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "base/ipaddr.h"
#include "base/text.h"

namespace tarvik {

namespace {

using std::chrono::sys_seconds;

constexpr std::string_view kWhiteSpace = " \t";

std::string_view trimWhiteSpace(std::string_view s) {
  const size_t first = s.find_first_not_of(kWhiteSpace);
  // Blank or empty input ends here, so the search for the last character below cannot fail.
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kWhiteSpace);
  return s.substr(first, last - first + 1);
}

char lowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Control characters other than the tab cannot travel in a Cookie header.
bool hasControl(std::string_view s) {
  return std::ranges::any_of(s, [](char c) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for control characters
    // without the cast; UTF-8 text in a value must get through.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7F;
  });
}

// The delimiters of a cookie date (RFC 6265 section 5.1.1).
bool isDateDelimiter(char c) {
  // The colon (0x3A) lies between two of the ranges and is no delimiter, so "08:49:37" stays one
  // token, while "06-Nov-94" falls into three.
  const auto b = static_cast<unsigned char>(c);
  return b == 0x09 || (b >= 0x20 && b <= 0x2F) || (b >= 0x3B && b <= 0x40) ||
         (b >= 0x5B && b <= 0x60) || (b >= 0x7B && b <= 0x7E);
}

// 1 to maxDigits digits at the start of token, followed by nothing or by a
// non-digit; the number, or -1.
int leadingNumber(std::string_view token, size_t minDigits, size_t maxDigits, size_t* used) {
  size_t n = 0;
  while (n < token.size() && isDigit(token[n])) ++n;
  // A longer run of digits is refused, not cut: "1994" with maxDigits 2 gives -1, which keeps a
  // year from being taken for a day. The bound also keeps the sum below from overflowing.
  if (n < minDigits || n > maxDigits) return -1;
  int value = 0;
  for (size_t i = 0; i < n; ++i) value = value * 10 + (token[i] - '0');
  if (used != nullptr) *used = n;
  return value;
}

// hms-time: 1*2DIGIT ":" 1*2DIGIT ":" 1*2DIGIT, then anything but a digit.
bool parseTime(std::string_view token, int& hour, int& minute, int& second) {
  int parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t used = 0;
    parts[i] = leadingNumber(token, 1, 2, &used);
    if (parts[i] < 0) return false;
    token.remove_prefix(used);
    if (i < 2) {
      if (token.empty() || token.front() != ':') return false;
      token.remove_prefix(1);
    }
  }
  // The outputs are written only once all three parts are read, so a token that fails halfway
  // leaves the caller's values alone.
  hour = parts[0];
  minute = parts[1];
  second = parts[2];
  return true;
}

// Returns 1 to 12, or 0 for no month. Only the first three letters count, so "November" gives 11
// just as "Nov" does.
int monthOf(std::string_view token) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
  if (token.size() < 3) return 0;
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (base::equalFoldASCII(token.substr(0, 3), kMonths[i])) return static_cast<int>(i) + 1;
  }
  return 0;
}

// Domain-matching (RFC 6265 section 5.1.3); both lower-case.
bool domainMatches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.' && !base::parseIP(host).has_value();
}

// Path-matching (RFC 6265 section 5.1.4).
bool pathMatches(std::string_view requestPath, std::string_view cookiePath) {
  if (requestPath == cookiePath) return true;
  if (!requestPath.starts_with(cookiePath)) return false;
  // The request path is longer than the cookie path here, so the index is in range. A cookie for
  // "/docs" goes to "/docs/a" but not to "/docsx".
  return cookiePath.ends_with('/') || requestPath[cookiePath.size()] == '/';
}

// The default path of a request path (RFC 6265 section 5.1.4).
std::string defaultPath(std::string_view requestPath) {
  if (requestPath.empty() || requestPath.front() != '/') return "/";
  const size_t last = requestPath.rfind('/');
  if (last == 0) return "/";
  // "/docs/list" gives "/docs", without the closing slash; "/docs" itself has its only slash at 0
  // and gave "/" above.
  return std::string(requestPath.substr(0, last));
}

// The host as cookies compare it: lower-case, without a final dot.
std::string canonicalHost(std::string_view host) {
  std::string canonical = lowerASCII(host);
  if (canonical.ends_with('.')) canonical.pop_back();
  return canonical;
}

// The view returned points into the caller's path buffer or at a literal, so it is good for as
// long as the target's own view is.
std::string_view requestPathOf(const CookieTarget& target) {
  return target.path.empty() ? std::string_view("/") : target.path;
}

}  // namespace

std::optional<sys_seconds> parseCookieDate(std::string_view text) {
  bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
  int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDateDelimiter(text[i])) ++i;
    const size_t start = i;
    while (i < text.size() && !isDateDelimiter(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    if (token.empty()) continue;
    // Each token goes to the first field that is still open and can read it, in the order time,
    // day, month, year. In "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" fits nothing, "06" lacks a colon
    // and becomes the day, "Nov" the month, "1994" the year and "08:49:37" the time; "GMT" is
    // passed over.
    if (!foundTime && parseTime(token, hour, minute, second)) {
      foundTime = true;
    } else if (int d; !foundDay && (d = leadingNumber(token, 1, 2, nullptr)) >= 0) {
      foundDay = true;
      day = d;
    } else if (int m; !foundMonth && (m = monthOf(token)) > 0) {
      foundMonth = true;
      month = m;
    } else if (int y; !foundYear && (y = leadingNumber(token, 2, 4, nullptr)) >= 0) {
      foundYear = true;
      year = y;
    }
  }
  if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
  // Two-digit years: 94 becomes 1994 and 30 becomes 2030. A year raised by the first line is at
  // least 1970, so the second leaves it alone.
  if (year >= 70 && year <= 99) year += 1900;
  if (year >= 0 && year <= 69) year += 2000;
  if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that the month does not have, such as 31 February, which the range check above
  // lets through.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second);
}

std::optional<SetCookie> parseSetCookie(std::string_view header) {
  const size_t semicolon = header.find(';');
  const std::string_view pair = header.substr(0, semicolon);
  std::string_view attributes =
      semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon);
  // Only the first "=" splits, so "a=b=c" has the name "a" and the value "b=c".
  const size_t equals = pair.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  SetCookie cookie;
  cookie.name = trimWhiteSpace(pair.substr(0, equals));
  cookie.value = trimWhiteSpace(pair.substr(equals + 1));
  if (cookie.name.empty() || hasControl(cookie.name) || hasControl(cookie.value)) {
    return std::nullopt;
  }

  // At the top of each pass attributes is empty or begins with ";". From "; Path=/x; Secure" the
  // first pass takes " Path=/x" and leaves "; Secure". The rest is cut off before the attribute is
  // looked at, so a continue below moves on to the next one.
  while (!attributes.empty()) {
    attributes.remove_prefix(1);  // the ";"
    const size_t next = attributes.find(';');
    const std::string_view av = attributes.substr(0, next);
    attributes = next == std::string_view::npos ? std::string_view() : attributes.substr(next);
    const size_t avEquals = av.find('=');
    const std::string_view name = trimWhiteSpace(av.substr(0, avEquals));
    const std::string_view value = avEquals == std::string_view::npos
                                       ? std::string_view()
                                       : trimWhiteSpace(av.substr(avEquals + 1));
    if (base::equalFoldASCII(name, "expires")) {
      // An unreadable date leaves an earlier readable Expires in place.
      if (auto date = parseCookieDate(value)) cookie.expires = *date;
    } else if (base::equalFoldASCII(name, "max-age")) {
      const bool negative = value.starts_with('-');
      const std::string_view digits = negative ? value.substr(1) : value;
      if (digits.empty() || !std::ranges::all_of(digits, isDigit)) continue;
      // Any number of digits is valid; beyond what fits, the cookie lives
      // (or is gone) just as long.
      int64_t seconds = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
      // from_chars leaves the number at 0 when it overflows, which would turn a very long life
      // into a deletion. The maximum can also be negated without overflow.
      if (ec == std::errc::result_out_of_range) seconds = std::numeric_limits<int64_t>::max();
      cookie.maxAgeSeconds = negative ? -seconds : seconds;
    } else if (base::equalFoldASCII(name, "domain")) {
      if (value.empty()) continue;
      std::string_view domain = value.starts_with('.') ? value.substr(1) : value;
      // A Domain of just "." is stored as an empty string, unlike an empty Domain, which was
      // skipped above; storeOne then rejects the cookie instead of making it host-only.
      cookie.domain = lowerASCII(domain);
    } else if (base::equalFoldASCII(name, "path")) {
      // Kept even when empty or relative, so that a later Path overrides an earlier one; storeOne
      // falls back to the default path for it.
      cookie.path = std::string(value);
    } else if (base::equalFoldASCII(name, "secure")) {
      cookie.secure = true;
    } else if (base::equalFoldASCII(name, "httponly")) {
      cookie.httpOnly = true;
    }
  }
  return cookie;
}

void CookieStore::store(const CookieTarget& target, const std::vector<std::string_view>& setCookies,
                        Clock::time_point now) {
  // Held over the whole batch, so another thread sees either none or all of the changes from one
  // answer.
  std::lock_guard lock(mu_);
  for (const std::string_view header : setCookies) {
    if (auto cookie = parseSetCookie(header)) storeOne(target, std::move(*cookie), now);
  }
}

// Expects mu_ to be held by the caller; std::mutex is not recursive, so locking it here again
// would deadlock. Each check that fails returns before cookies_ is touched, so a rejected cookie
// also leaves an older one of the same name in place.
void CookieStore::storeOne(const CookieTarget& target, SetCookie parsed, Clock::time_point now) {
  if (parsed.name.size() + parsed.value.size() > kMaxCookieBytes) return;
  // A secure cookie set over plain http could overwrite one that https set.
  if (parsed.secure && !target.https) return;

  const sys_seconds nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  Cookie cookie;
  cookie.expires = sys_seconds::max();
  if (parsed.maxAgeSeconds) {
    // Far enough that adding it cannot overflow, longer than any cookie lives.
    constexpr int64_t kLongest = int64_t{1} << 40;
    const int64_t seconds = std::min(*parsed.maxAgeSeconds, kLongest);
    // The smallest time is at or before any current time, so zero and negative ages reach the
    // deletion below.
    cookie.expires = seconds <= 0 ? sys_seconds::min() : nowSeconds + std::chrono::seconds(seconds);
  } else if (parsed.expires) {
    cookie.expires = *parsed.expires;
  }

  const std::string host = canonicalHost(target.host);
  if (parsed.domain) {
    if (base::parseIP(host)) {
      if (*parsed.domain != host) return;
      cookie.domain = host;
    } else {
      if (parsed.domain->empty() || !domainMatches(host, *parsed.domain)) return;
      // Even when Domain equals the host exactly, the cookie becomes a domain cookie and also goes
      // to subdomains.
      cookie.domain = std::move(*parsed.domain);
      cookie.hostOnly = false;
    }
  } else {
    cookie.domain = host;
  }
  cookie.path = parsed.path && parsed.path->starts_with('/') ? std::move(*parsed.path)
                                                             : defaultPath(target.path);
  cookie.name = std::move(parsed.name);
  cookie.value = std::move(parsed.value);
  cookie.secure = parsed.secure;
  cookie.created = now;
  cookie.sequence = nextSequence_++;

  // hostOnly is not compared: a host-only cookie and a domain cookie with the same name, domain
  // and path replace each other.
  const auto same = std::ranges::find_if(cookies_, [&](const Cookie& c) {
    return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
  });
  if (same != cookies_.end()) {
    // Both are copied before the erase, which invalidates the iterator. They keep the cookie's
    // place in the header and in the eviction order, though the new entry moves to the end of the
    // vector.
    cookie.created = same->created;
    cookie.sequence = same->sequence;
    cookies_.erase(same);
  }
  if (cookie.expires <= nowSeconds) return;  // a deletion
  // Comes after the erase above, so replacing a cookie in a full store pushes out no other one.
  if (cookies_.size() >= kMaxCookies) {
    const auto oldest = std::ranges::min_element(cookies_, {}, &Cookie::sequence);
    cookies_.erase(oldest);
  }
  cookies_.push_back(std::move(cookie));
}

std::string CookieStore::cookieHeader(const CookieTarget& target, Clock::time_point now) {
  const sys_seconds nowSeconds = std::chrono::floor<std::chrono::seconds>(now);
  const std::string host = canonicalHost(target.host);
  const std::string_view path = requestPathOf(target);
  std::vector<const Cookie*> matching;
  std::lock_guard lock(mu_);
  // Has to run before pointers are collected, since erasing moves the elements. The lock then
  // stays until the header is built, because matching points into cookies_.
  std::erase_if(cookies_, [&](const Cookie& c) { return c.expires <= nowSeconds; });
  for (const Cookie& c : cookies_) {
    const bool hostFits = c.hostOnly ? host == c.domain : domainMatches(host, c.domain);
    if (hostFits && pathMatches(path, c.path) && (target.https || !c.secure)) {
      matching.push_back(&c);
    }
  }
  std::ranges::sort(matching, [](const Cookie* a, const Cookie* b) {
    if (a->path.size() != b->path.size()) return a->path.size() > b->path.size();
    if (a->created != b->created) return a->created < b->created;
    // Needed for a fixed order: the sort is not stable, and cookies of one answer share the same
    // creation time.
    return a->sequence < b->sequence;
  });
  std::string header;
  for (const Cookie* c : matching) {
    if (!header.empty()) header += "; ";
    header += c->name;
    header += '=';
    header += c->value;
  }
  return header;
}

size_t CookieStore::size() const {
  std::lock_guard lock(mu_);
  return cookies_.size();
}

}  // namespace tarvik
