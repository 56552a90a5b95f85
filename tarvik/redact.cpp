// Masking of the configured credentials in error texts, and the test whether
// a DMS host names this machine.
#include "tarvik/redact.h"

#include <boost/url/parse.hpp>

#include "base/ipaddr.h"
#include "base/query.h"
#include "base/text.h"
#include "tarvik/client.h"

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

}  // namespace

std::string scrub(std::string_view s, const Config& credentials) {
  std::string out(s);
  for (const std::string* credential :
       {&credentials.APIKey, &credentials.Pass, &credentials.User}) {
    if (credential->empty()) continue;
    base::replaceAll(out, *credential, kMask);
    const std::string escaped = base::queryEscape(*credential);
    if (escaped != *credential) base::replaceAll(out, escaped, kMask);
  }
  return out;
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
