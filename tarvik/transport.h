// The HTTP transport for all DMS traffic: one libcurl multi handle driven by
// one thread of its own (through libcurl's socket interface and epoll).
// Every easy handle lives on that thread, so the connection pool and the
// cookie store are shared by all requests without locks (libcurl's share
// interface cannot share connections between concurrent threads). Request
// threads hand an exchange over and wait.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tarvik/error.h"
#include "tarvik/event_loops.h"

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

// Time limits and pool size of the transport.
inline constexpr long kExchangeTimeoutMs = 30000;  // whole exchange, redirects included
inline constexpr long kConnectTimeoutMs = 30000;   // standard transport only
inline constexpr long kMaxRedirects = 10;
// Idle DMS connections kept for reuse unless configured otherwise. Two would
// make most exchanges under concurrent load open a new connection (measured
// with bench/run.sh at 64 browser connections: about 2,500 new DMS
// connections a second); 64 keeps a pool like a reverse proxy's, each still
// closed after 90 s unused.
inline constexpr long kMaxIdleConnections = 64;
inline constexpr long kIdleConnectionMaxAgeS = 90;  // standard transport only

// How a transport talks to the DMS.
struct TransportSettings {
  // Certificate checks off: no verification of chain or host name, never a
  // proxy, HTTP/1.1 only, idle connections kept without time limit.
  bool insecureTLS = false;
  // Used only when insecureTLS is false.
  ProxySettings proxy;
  // Idle connections kept for reuse; the oldest beyond this are closed.
  long maxIdleConnections = kMaxIdleConnections;
};

// One request as the transport sends it.
struct HttpRequest {
  std::string method;               // "GET", "POST", ...
  std::string url;                  // absolute http(s) URL
  std::optional<std::string> body;  // sent with its exact length when given
  std::string contentType;          // "" for no Content-Type header
};

// The final answer after redirects.
struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent; names may repeat
  std::string body;                                          // content-decoded
};

struct TransportEngine;  // libcurl state, in transport.cpp
struct TransportJob;     // one exchange in flight, in transport.cpp

class Transport {
 public:
  // Starts the transport thread; sends nothing. Exchanges are awaited on
  // the loops.
  Transport(TransportSettings settings, std::shared_ptr<EventLoops> loops);
  // Fails every exchange still waiting and stops the thread.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one exchange; the awaiting coroutine resumes on its own
  // executor. Safe to call from any number of loops. Errors:
  //  - no answer arrived (connection, TLS, time limit before the answer's
  //    header, too many redirects, unusable URL): a URL error whose op is
  //    the method with only its first letter in upper case, whose URL is the
  //    last URL tried (unmasked) and whose cause is libcurl's reason;
  //  - the final answer's header arrived but reading its body failed
  //    (cut short, bad gzip, time limit): a plain error with the reason.
  boost::asio::awaitable<Result<HttpAnswer>> perform(HttpRequest request);

 private:
  void run();
  void enqueue(const std::shared_ptr<TransportJob>& job);

  std::shared_ptr<EventLoops> loops_;
  std::unique_ptr<TransportEngine> engine_;  // libcurl state; touched only by the transport thread

  std::mutex queueMu_;  // guards queue_ and stopping_
  std::deque<std::shared_ptr<TransportJob>> queue_;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace tarvik
