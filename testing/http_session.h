// The HTTP/1.1 side of the substitute DMS on one connection: reads requests
// (keep-alive, optionally inside TLS), hands each over as a Recorded, and
// writes the answer it gets back with the scripted faults applied on the
// wire (delay, drop, gzip, truncation).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string_view>

#include <boost/asio/ssl/context.hpp>

#include "testing/listener.h"
#include "testing/substitute_dms.h"

namespace subdms::detail {

// Records a request and decides its answer; called on the connection's
// thread, one request at a time per connection.
using Responder = std::function<Answer(Recorded)>;

// The TLS handshakes of a server: full ones, and those that resumed a
// session.
struct TlsHandshakes {
  std::atomic<uint64_t> full{0};
  std::atomic<uint64_t> resumed{0};
};

// Serves the connection until the peer closes it, an answer closes it, the
// connection stays idle for keepAliveTimeout after an answer (0: no limit),
// or the listener stops. tls: the server context for https, or nullptr;
// handshakes counts its handshakes.
asio::awaitable<void> serveHttp(Connection& connection, asio::ssl::context* tls,
                                TlsHandshakes& handshakes, const Responder& respond,
                                std::chrono::milliseconds keepAliveTimeout);

// The cookies of a Cookie header value ("a=1; b=2"); the first of a name wins.
void parseCookies(std::string_view header, std::map<std::string, std::string>& cookies);

}  // namespace subdms::detail
