// Opening a connection for one hop of an exchange: the name resolved off the
// loop (Asio's resolver runs getaddrinfo on a thread of its own; localhost
// names are loopback without it), TCP, the proxy's dialogue when there is a
// proxy (a CONNECT tunnel through an HTTP proxy for https, RFC 1928 through a
// SOCKS5 proxy), then TLS for https.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/error.h"
#include "runtime/event_loops.h"
#include "tarvik/connection.h"
#include "tarvik/deadline.h"
#include "tarvik/proxy_settings.h"
#include "tarvik/tls_sessions.h"

namespace tarvik {

// Where the requests of a hop go.
struct HopTarget {
  bool https = false;
  std::string host;  // as in the URL, without brackets
  std::string port;  // the URL's, else the scheme's default
  std::optional<ProxyEndpoint> proxy;

  // Plain http through an HTTP proxy: requests name the whole URL.
  bool absoluteForm() const { return proxy && proxy->kind == ProxyEndpoint::Kind::Http && !https; }
  // host:port with brackets around an IPv6 address.
  std::string authority() const;
  // What a pooled connection reaches: connections with equal keys are
  // interchangeable.
  std::string poolKey() const;
};

// "Basic " and user:password in base64: the value of Authorization and
// Proxy-Authorization for a login named in a URL.
std::string basicAuthorization(std::string_view user, std::string_view password);

// Whether host is "localhost" or a name under ".localhost", in any case and
// with or without the trailing dot of a rooted name. Such names always mean
// this machine's loopback: dial gives them 127.0.0.1, then ::1, without
// asking the resolver, which may not know them.
bool namesLoopback(std::string_view host);

struct DialSettings {
  boost::asio::ssl::context* tls = nullptr;  // for https targets
  bool verify = true;                        // check the DMS certificate and its name
  // The TLS handshake's own limit, within the exchange's; zero for none.
  std::chrono::steady_clock::duration handshakeLimit{};
  // TLS sessions to resume, kept per origin; may be null.
  std::shared_ptr<TlsSessions> tlsSessions;
  // Counts every connection dialled while it exists; may be null.
  std::shared_ptr<std::atomic<long>> openConnections;
};

// A connected connection (with TLS established for https), or why there is
// none. Every step waits bound to the deadline's slot; when the deadline
// cancelled it, the error is the interrupted operation's and
// deadline.expired says why. The slot may hold a handler of the dial's
// objects afterwards: the caller clears it.
runtime::Task<base::Result<std::shared_ptr<Connection>>> dial(boost::asio::io_context& loop,
                                                              const HopTarget& target,
                                                              const DialSettings& settings,
                                                              Deadline& deadline);

}  // namespace tarvik
