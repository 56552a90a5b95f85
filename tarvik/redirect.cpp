#include "tarvik/redirect.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "base/text.h"

namespace tarvik {

namespace {

// Bytes that servers put into Location values although no URL may hold
// them; they are sent percent-encoded.
bool needsEncoding(unsigned char b) {
  constexpr std::string_view kNeverInURL = " \"<>\\^`{|}";
  return b >= 0x80 || kNeverInURL.find(static_cast<char>(b)) != std::string_view::npos;
}

}  // namespace

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

RedirectedRequest redirectedRequest(int status, std::string_view method) {
  if (((status == 301 || status == 302) && method == "POST") ||
      (status == 303 && method != "HEAD")) {
    return {"GET", false};
  }
  if (status == 307 || status == 308) return {std::string(method), true};
  return {std::string(method), false};
}

base::Result<std::string> resolveLocation(std::string_view base, std::string_view location) {
  location = base::trimSpace(location);
  std::string encoded;
  encoded.reserve(location.size());
  for (const char c : location) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F)
      return base::fail("Weiterleitung mit Steuerzeichen im Ziel " + base::quote(location));
    if (needsEncoding(b)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      encoded += '%';
      encoded += kHex[b >> 4];
      encoded += kHex[b & 0xF];
    } else {
      encoded += c;
    }
  }
  const auto baseURL = boost::urls::parse_uri(base);
  const auto reference = boost::urls::parse_uri_reference(encoded);
  if (!baseURL || !reference)
    return base::fail("unbrauchbares Ziel der Weiterleitung " + base::quote(location));
  boost::urls::url target;
  if (const auto resolved = boost::urls::resolve(*baseURL, *reference, target); !resolved) {
    return base::fail("unbrauchbares Ziel der Weiterleitung " + base::quote(location));
  }
  target.remove_fragment();
  const std::string scheme = base::toLower(target.scheme());
  if ((scheme != "http" && scheme != "https") || !target.has_authority() ||
      target.encoded_host().empty()) {
    return base::fail("Weiterleitung auf nicht unterstütztes Ziel " + base::quote(location));
  }
  std::string resolved(target.buffer());
  if (target.encoded_path().empty()) {
    // scheme "://" authority, then the path that every request names.
    resolved.insert(target.scheme().size() + 3 + target.encoded_authority().size(), "/");
  }
  return resolved;
}

}  // namespace tarvik
