// The HTTP transport for all DMS traffic: an HTTP/1.1 client on Boost.Beast
// that runs on the program's own event loops. An exchange runs on the loop
// of the coroutine that awaits it, with that loop's keep-alive pool
// (connection_pool.h), so a browser request and its DMS exchanges never
// change threads. What all loops share: the cookie store (one DMS session
// per process), the budget of idle connections, the settings.
//
// Besides the pools, the parts are: answer framing (answer_parser.h),
// content decoding (content_coding.h), redirects (redirect.h), cookies
// (cookie_store.h), proxies (proxy_settings.h), connecting through proxies
// and TLS (dial.h, tls.h), time limits (deadline.h), the bounds on answer
// sizes and the bytes held at once (answer_budget.h) and the release of heap
// memory when the traffic pauses (runtime/allocator_policy.h). Within the
// transport: the exchange (exchange.h), where requests go (origin.h), their
// bytes (request_bytes.h), the state of each loop with its sweep
// (loop_state.h).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error.h"
#include "runtime/event_loops.h"
#include "tarvik/answer_budget.h"
#include "tarvik/body.h"
#include "tarvik/proxy_settings.h"

namespace tarvik {

// Time limits and pool size of the transport.
inline constexpr long kExchangeTimeoutMs = 30000;      // whole exchange, redirects included
inline constexpr long kTlsHandshakeTimeoutMs = 10000;  // standard transport only
inline constexpr long kMaxRedirects = 10;
// Idle DMS connections kept for reuse, over all loops, unless configured
// otherwise. The pool keeps as many connections as the busiest moment
// needed, up to this cap: a cap below the concurrency of browser requests
// makes every burst close connections and open new ones (at 256 browser
// connections a reverse proxy with 64 kept opens tens of thousands of DMS
// connections in ten seconds). Connections unused for 90 s still close.
inline constexpr long kMaxIdleConnections = 1024;
inline constexpr long kIdleConnectionMaxAgeS = 90;  // standard transport only

// The User-Agent of every DMS request.
inline constexpr char kUserAgent[] = "Tarvik-Beleg-Viewer";

// How a transport talks to the DMS.
struct TransportSettings {
  // Certificate checks off: no verification of chain or host name, never a
  // proxy, HTTP/1.1 only, idle connections kept without time limit.
  bool insecureTLS = false;
  // Used only when insecureTLS is false.
  ProxySettings proxy;
  // Idle connections kept for reuse over all loops; the oldest beyond this
  // are closed.
  long maxIdleConnections = kMaxIdleConnections;
  // The largest answer body, after content decoding; the answer bytes of
  // all exchanges held at once (see AnswerBudget).
  uint64_t maxAnswerBytes = kMaxAnswerBytes;
  uint64_t maxBytesInFlight = kMaxBytesInFlight;

  // The limits; tests shorten them.
  std::chrono::milliseconds exchangeTimeout{kExchangeTimeoutMs};
  std::chrono::milliseconds tlsHandshakeTimeout{kTlsHandshakeTimeoutMs};  // standard only
  std::chrono::milliseconds idleTimeout{kIdleConnectionMaxAgeS * 1000};   // standard only
  int maxRedirects = kMaxRedirects;
  // How often each loop looks at its exchanges' deadlines and its idle
  // connections' ages, while it has any: the limits hold to within this.
  std::chrono::milliseconds sweepInterval{1000};
  // Certificates (PEM) trusted besides the system's, for the standard
  // transport; the tests trust the substitute DMS's self-signed one.
  std::string extraTrustPem;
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
  Body body;                                                 // content-decoded
  // The body's bytes in the budget of answer bytes held at once; keep it
  // as long as the body (or what it turns into) is held.
  Reservation reservation;
};

struct TransportCore;  // what the loops and exchanges share (loop_state.h)

// The DMS connections of the transport: open ones, and of those the idle
// ones kept for reuse.
struct TransportStats {
  size_t open = 0;
  size_t idle = 0;
  AnswerBudget::Stats answers{};  // the answer bytes held at once
};

class Transport {
 public:
  // Sets the transport up on the loops (loads the trusted certificates for
  // TLS); sends nothing and starts no thread.
  Transport(TransportSettings settings, std::shared_ptr<runtime::EventLoops> loops);
  // Closes the connections of every loop, on that loop, and waits for it;
  // exchanges still under way end with an error. Safe while the loops run,
  // also from a loop thread.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Performs one exchange, following redirects, on the loop of the
  // awaiting coroutine, which must be one of the transport's loops (a
  // caller elsewhere co_spawns onto one, see blockOn). Awaited elsewhere,
  // it fails at once with a URL error whose cause is "interner Fehler:
  // DMS-Transport außerhalb seiner Event-Loops aufgerufen". Safe to call
  // from any number of loops. Errors:
  //  - no answer arrived (connection, TLS, time limit before the answer's
  //    header, too many redirects, unusable URL): a URL error whose op is
  //    the method with only its first letter in upper case, whose URL is the
  //    last URL tried (unmasked) and whose cause says why;
  //  - the final answer's header arrived but reading its body failed
  //    (cut short, bad gzip, time limit, larger than maxAnswerBytes, no
  //    room in the budget of bytes in flight): a plain error with the
  //    reason. An answer past maxAnswerBytes fails with answerTooLarge as
  //    soon as that shows, its connection closed.
  // An exchange cancelled by its time limit or the transport's shutdown
  // names the limit ("Zeitlimit von ... ms überschritten", "TLS-Handshake:
  // Zeitlimit ...") or "Transport beendet"; its connection is closed.
  boost::asio::awaitable<base::Result<HttpAnswer>> perform(HttpRequest request);

  // The DMS connections of every loop, open and idle, and the answer
  // budget. Safe from any thread; the figures are read one after the
  // other, not as one snapshot.
  TransportStats stats() const;

 private:
  std::shared_ptr<runtime::EventLoops> loops_;
  std::shared_ptr<TransportCore> core_;
};

}  // namespace tarvik
