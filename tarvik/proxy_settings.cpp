/*
 * Chooses the proxy for a request and takes the chosen proxy's URL apart. proxyFor picks the
 * variable by the request's scheme, completes a missing proxy scheme, and then lets local hosts
 * and the NO_PROXY entries turn the result back into a direct connection. parseProxyURL afterwards
 * checks that string and splits it into the endpoint to dial. Apart from fromEnvironment nothing
 * here reads the environment, so settings filled in by hand work the same way.
 */
#include "tarvik/proxy_settings.h"

#include <boost/url/parse.hpp>
#include <cstdlib>
#include <tuple>

#include "base/ipaddr.h"
#include "base/text.h"
#include "tarvik/client.h"
#include "tarvik/redact.h"

namespace tarvik {

namespace {

// A proxy without a port in its URL, whatever its scheme.
constexpr std::string_view kDefaultProxyPort = "1080";

// The first non-empty of the variables.
std::string getEnvAny(const char* upper, const char* lower) {
  // A variable that is set but empty counts as unset, so the lower-case name still gets its turn.
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

// Only s is lower-cased; prefix must already be in lower case.
bool hasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && base::toLower(s.substr(0, prefix.size())) == prefix;
}

// A proxy given without a usable scheme is an http proxy ("host:3128").
std::string proxyURL(std::string_view proxy) {
  // Empty must stay empty, since it means a direct connection; the prefix below would turn it into
  // a URL without a host.
  if (proxy.empty()) return "";
  for (std::string_view scheme : {"http://", "https://", "socks5://"}) {
    if (hasPrefixFold(proxy, scheme)) return std::string(proxy);
  }
  return "http://" + std::string(proxy);
}

// One NO_PROXY entry matched against a lower-cased host.
bool noProxyEntryMatches(std::string_view entry, std::string_view host,
                         const std::optional<base::IPAddress>& hostIP, std::string_view port) {
  // Tried first, because the "/" of a range has no place in the host and port forms below. A range
  // matches on any port, and never a host given by name, as no lookup is made.
  if (const auto network = base::parseCIDR(entry)) return hostIP && network->contains(*hostIP);
  std::string_view entryHost = entry;
  std::string_view entryPort;
  if (const auto split = base::splitHostPort(entry)) {
    if (split->host.empty()) return false;
    entryHost = split->host;
    entryPort = split->port;
  }
  // Addresses are compared in parsed form, not as text, and an address entry is decided here
  // without reaching the suffix rule for names.
  if (const auto entryIP = base::parseIP(entryHost)) {
    return hostIP && *entryIP == *hostIP && (entryPort.empty() || entryPort == port);
  }
  if (entryHost.empty()) return false;
  // "*.example.org" becomes ".example.org", so both spellings share the rule for a leading dot. At
  // least that dot remains, which front() below relies on.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  const bool matchesItself = entryHost.front() != '.';
  // The dot in the suffix keeps matches to whole labels: "example.org" covers "dms.example.org"
  // and itself, but not "myexample.org".
  const std::string suffix = matchesItself ? "." + std::string(entryHost) : std::string(entryHost);
  const bool nameMatches = host.ends_with(suffix) || (matchesItself && host == entryHost);
  return nameMatches && (entryPort.empty() || entryPort == port);
}

}  // namespace

ProxySettings ProxySettings::fromEnvironment() {
  return ProxySettings{getEnvAny("HTTP_PROXY", "http_proxy"),
                       getEnvAny("HTTPS_PROXY", "https_proxy"), getEnvAny("NO_PROXY", "no_proxy")};
}

std::string ProxySettings::proxyFor(std::string_view scheme, std::string_view host,
                                    std::string_view port) const {
  const std::string lowerScheme = base::toLower(scheme);
  std::string proxy;
  if (lowerScheme == "https") {
    proxy = proxyURL(httpsProxy);
  } else if (lowerScheme == "http") {
    proxy = proxyURL(httpProxy);
  }
  // A scheme other than http and https leaves proxy empty and so ends here too.
  if (proxy.empty() || isLocalHost(host)) return "";
  // Needs a name of its own: port may become a view of it and is used until the loop ends. With
  // the default filled in, the entry "example.org:443" also matches an https URL that names no
  // port.
  const std::string defaultPort = lowerScheme == "https" ? "443" : "80";
  if (port.empty()) port = defaultPort;
  const std::string lowerHost = base::toLower(base::trimSpace(host));
  const auto hostIP = base::parseIP(lowerHost);
  std::string_view rest = noProxy;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string entry = base::toLower(base::trimSpace(rest.substr(0, comma)));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Stray commas, as in "a,,b", produce empty entries, which match nothing.
    if (entry.empty()) continue;
    if (entry == "*") return "";
    if (noProxyEntryMatches(entry, lowerHost, hostIP, port)) return "";
  }
  return proxy;
}

base::Result<ProxyEndpoint> parseProxyURL(std::string_view url) {
  // The texts name the proxy for the operator, never its login: they reach
  // the log, the page and /readyz.
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    return base::fail("unbrauchbare Proxy-Angabe " + base::quote(redactProxyURL(url)));
  }
  ProxyEndpoint endpoint;
  const std::string scheme = base::toLower(parsed->scheme());
  if (scheme == "socks5") {
    endpoint.kind = ProxyEndpoint::Kind::Socks5;
  } else if (scheme != "http") {
    return base::fail("Proxy " + base::quote(redactProxyURL(url)) + ": das Schema " +
                      base::quote(scheme) + " wird nicht unterstützt (nur http:// und socks5://)");
  }
  endpoint.host = parsed->host_address();
  endpoint.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port())
                                                                : std::string(kDefaultProxyPort);
  // A login without a colon, as in "user@host", gives an empty password.
  if (parsed->has_userinfo()) {
    endpoint.credentials.emplace(parsed->user(), parsed->password());
  }
  return endpoint;
}

}  // namespace tarvik
