// Masking of the configured credentials and proxy logins in error texts, and
// the test whether a DMS host names this machine.
#include "tarvik/redact.h"

#include <boost/url/parse.hpp>

#include "base/ipaddr.h"
#include "base/query.h"
#include "base/text.h"
#include "tarvik/client.h"
#include "tarvik/proxy_settings.h"

namespace tarvik {

namespace {

constexpr std::string_view kMask = "***";

bool hasControlByte(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// True when name=value pairs could stand where the query parser does not
// look: behind a second "?" or in the fragment. A host or an archive that
// holds "?" or "#" puts the login's own query there.
bool mayHidePairs(std::string_view query, std::string_view fragment) {
  return query.find('?') != std::string_view::npos ||
         fragment.find_first_of("?=") != std::string_view::npos;
}

// Every occurrence of secret in out, plain and query-escaped, replaced by
// the mask.
void maskSecret(std::string& out, std::string_view secret) {
  if (secret.empty()) return;
  base::replaceAll(out, secret, kMask);
  const std::string escaped = base::queryEscape(secret);
  if (escaped != secret) base::replaceAll(out, escaped, kMask);
}

// Where a proxy URL's user information would begin: after "scheme://"
// when the URL starts with a scheme, else at its start ("user:pw@host:3128").
size_t userInfoStart(std::string_view url) {
  const size_t separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return 0;
  const std::string_view scheme = url.substr(0, separator);
  if (!base::charset::kAlpha.contains(scheme.front())) return 0;
  for (const char c : scheme) {
    if (!base::charset::kScheme.contains(c)) return 0;
  }
  return separator + 3;
}

// The user information of a proxy URL as written, from its start up to the
// last "@" (which may stand in a password or, in a broken URL, after the
// host); nullopt without one.
struct UserInfo {
  size_t begin;
  size_t end;  // the "@"
};
std::optional<UserInfo> userInfoOf(std::string_view url) {
  const size_t begin = userInfoStart(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < begin) return std::nullopt;
  return UserInfo{begin, at};
}

// Masks the user and password of one proxy URL: as the URL writes them,
// and percent-decoded, plain and query-escaped. The password first, the
// secret one, in case the user is a part of it.
void maskProxyLogin(std::string& out, std::string_view url) {
  const std::optional<UserInfo> span = userInfoOf(url);
  if (!span) return;
  const std::string_view userInfo = url.substr(span->begin, span->end - span->begin);
  const size_t colon = userInfo.find(':');
  const std::string_view user = userInfo.substr(0, colon);
  const std::string_view password =
      colon == std::string_view::npos ? std::string_view() : userInfo.substr(colon + 1);
  for (const std::string_view written : {password, user}) {
    const std::optional<std::string> decoded = base::percentDecode(written, base::Plus::Literal);
    if (decoded) maskSecret(out, *decoded);
    maskSecret(out, written);
  }
}

}  // namespace

std::string scrub(std::string_view s, const Config& credentials, const ProxySettings& proxies) {
  std::string out(s);
  for (const std::string* credential :
       {&credentials.APIKey, &credentials.Pass, &credentials.User}) {
    maskSecret(out, *credential);
  }
  for (const std::string* proxy : {&proxies.httpsProxy, &proxies.httpProxy}) {
    maskProxyLogin(out, *proxy);
  }
  return out;
}

std::string redactProxyURL(std::string_view url) {
  const std::optional<UserInfo> span = userInfoOf(url);
  if (!span) return std::string(url);
  return std::string(url.substr(0, span->begin)) + std::string(kMask) +
         std::string(url.substr(span->end));
}

std::string redactURL(std::string_view raw) {
  // The fragment is cut off first, then the query, which is read pair by
  // pair rather than validated as a whole: a bad pair drops out, it does not
  // make the URL unusable. A URL whose pairs could hide outside the query is
  // cut like an unusable one, so that no credential can stay unmasked there.
  const size_t hash = raw.find('#');
  const std::string_view fragment = hash == std::string_view::npos ? "" : raw.substr(hash + 1);
  const std::string_view beforeFragment = raw.substr(0, hash);
  const size_t question = beforeFragment.find('?');
  const std::string_view beforeQuery = beforeFragment.substr(0, question);
  const std::string_view query =
      question == std::string_view::npos ? "" : beforeFragment.substr(question + 1);

  if (hasControlByte(raw) || mayHidePairs(query, fragment) ||
      !boost::urls::parse_uri_reference(beforeQuery)) {
    const size_t firstQuestion = raw.find('?');
    if (firstQuestion == std::string_view::npos) return std::string(raw);
    return std::string(raw.substr(0, firstQuestion)) + "?<redacted>";
  }
  base::FormValues values = base::parseQuery(query);
  if (values.empty()) return std::string(raw);
  for (const std::string_view name : sensitiveParams) {
    if (auto found = values.find(std::string(name)); found != values.end()) {
      found->second = {std::string(kMask)};
    }
  }
  std::string redacted = std::string(beforeQuery) + "?" + base::encodeQuery(values);
  if (!fragment.empty()) redacted += "#" + std::string(fragment);
  return redacted;
}

base::Error redactError(const base::Error& err) {
  const base::Error* urlError = err.findUrlError();
  if (urlError == nullptr) return err;
  const base::Error cause = urlError->cause() != nullptr ? *urlError->cause() : base::Error();
  return base::Error::urlError(urlError->op(), redactURL(urlError->url()), cause);
}

bool isLocalHost(std::string_view host) {
  if (const auto split = base::splitHostPort(host)) host = split->host;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (base::equalFold(host, "localhost")) return true;
  const auto addr = base::parseIP(host);
  return addr && base::isLoopback(*addr);
}

}  // namespace tarvik
