// Masking of the configured credentials in error texts, and the test whether
// a DMS host names this machine.
#include <boost/url/parse.hpp>

#include "tarvik/client.h"
#include "tarvik/ipaddr.h"

namespace tarvik {

namespace {

constexpr std::string_view kMask = "***";

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A query component decoded: "+" is a blank, "%XX" a byte; nullopt when a
// "%" is not followed by two hexadecimal digits.
std::optional<std::string> queryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else {
      if (i + 2 >= s.size()) return std::nullopt;
      const int high = hexValue(s[i + 1]);
      const int low = hexValue(s[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    }
  }
  return out;
}

bool hasControlByte(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The pairs of a query; a pair with a ";" or a bad escape drops out.
FormValues parseQuery(std::string_view query) {
  FormValues values;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    const auto name = queryUnescape(pair.substr(0, eq));
    const auto value =
        queryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    values[*name].push_back(*value);
  }
  return values;
}

// True when name=value pairs could stand where the query parser does not
// look: behind a second "?" or in the fragment. A host or an archive that
// holds "?" or "#" puts the login's own query there.
bool mayHidePairs(std::string_view query, std::string_view fragment) {
  return query.find('?') != std::string_view::npos ||
         fragment.find_first_of("?=") != std::string_view::npos;
}

}  // namespace

std::string Client::scrub(std::string_view s) const {
  std::string out(s);
  for (const std::string* credential : {&cfg_.APIKey, &cfg_.Pass, &cfg_.User}) {
    if (credential->empty()) continue;
    replaceAll(out, *credential, kMask);
    const std::string escaped = queryEscape(*credential);
    if (escaped != *credential) replaceAll(out, escaped, kMask);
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
  FormValues values = parseQuery(query);
  if (values.empty()) return std::string(raw);
  for (const std::string_view name : sensitiveParams) {
    if (auto found = values.find(std::string(name)); found != values.end()) {
      found->second = {std::string(kMask)};
    }
  }
  std::string redacted = std::string(beforeQuery) + "?" + encodeQuery(values);
  if (!fragment.empty()) redacted += "#" + std::string(fragment);
  return redacted;
}

Error redactError(const Error& err) {
  const Error* urlError = err.findUrlError();
  if (urlError == nullptr) return err;
  const Error cause = urlError->cause() != nullptr ? *urlError->cause() : Error();
  return Error::urlError(urlError->op(), redactURL(urlError->url()), cause);
}

bool isLocalHost(std::string_view host) {
  if (const auto split = splitHostPort(host)) host = split->first;
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (equalFold(host, "localhost")) return true;
  const auto addr = parseIP(host);
  return addr && isLoopback(*addr);
}

}  // namespace tarvik
