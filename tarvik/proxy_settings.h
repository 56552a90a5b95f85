// The proxy rules of the standard transport: which proxy, if any, a request
// goes through, read once from the environment, and the parts of a proxy URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvik {

// The proxy settings of the standard transport, read once from the
// environment. An empty proxy means: connect directly.
struct ProxySettings {
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  static ProxySettings fromEnvironment();

  // The proxy URL for a request with this scheme ("http" or "https", any
  // letter case) to host (IPv6 without brackets) and port ("" for the
  // scheme's default), or "" for a direct connection. localhost and loopback
  // addresses are never proxied. NO_PROXY holds comma-separated exceptions:
  // "*" for all, IP addresses, CIDR ranges, and host names that also match
  // their subdomains (a leading "." or "*." matches subdomains only); IP
  // addresses and names may carry ":port". A proxy without one of the
  // schemes http, https or socks5 is taken as http://.
  std::string proxyFor(std::string_view scheme, std::string_view host, std::string_view port) const;
};

// A proxy URL taken apart.
struct ProxyEndpoint {
  enum class Kind {
    Http,    // requests in absolute form; CONNECT tunnels for https
    Socks5,  // RFC 1928 CONNECT; the client resolves the target's name
  };
  Kind kind = Kind::Http;
  std::string host;  // without brackets
  std::string port;  // 1080 when the URL names none
  // user:password@ of the URL, percent-decoded: Basic authentication
  // towards an HTTP proxy, RFC 1929 towards a SOCKS5 proxy.
  std::optional<std::pair<std::string, std::string>> credentials;
};

// The endpoint of a proxy URL as proxyFor returns it. Fails for a URL that
// cannot be parsed, has no host, or names a proxy scheme the transport does
// not speak (https://: TLS towards the proxy itself is not supported); the
// error text shows the URL through redactProxyURL (redact.h).
base::Result<ProxyEndpoint> parseProxyURL(std::string_view url);

}  // namespace tarvik
