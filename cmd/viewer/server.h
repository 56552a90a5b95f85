// The HTTP server: plain HTTP/1.x on one listening socket, one thread per
// connection, one handler for every request. A connection keeps going until
// the peer closes it, asks to close, or sends something malformed (answered
// with a 4xx first); requests on one connection are handled in order, so
// pipelined requests are answered in order. Each answer goes out in one
// gather write of the header and the handler's body pieces, with
// Content-Length and Date. No time limits are set.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "cmd/viewer/http.h"
#include "tarvik/error.h"

namespace viewer {

// The server's own limits, in one place.
inline constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;  // request line and fields; 431 beyond
inline constexpr size_t kMaxDiscardedBody =
    256u << 10;  // request body read and dropped; beyond, the connection closes after the answer
inline constexpr size_t kConnectionStackBytes = 256u << 10;  // stack of a connection thread

class Server {
 public:
  // Opens the listener on address (host:port). An empty host, "0.0.0.0" or
  // "::" listen on all interfaces, IPv4 and IPv6; a host name listens on its
  // first address (IPv4 preferred); an empty port picks a free one. The
  // error reads "listen tcp <address>: ...".
  // Handlers run on loops (one loop of the server's own when none is given).
  static tarvik::Result<std::unique_ptr<Server>> listen(
      std::string_view address, Handler handler,
      std::shared_ptr<tarvik::EventLoops> loops = nullptr);

  // Stops the listener, wakes every open connection and waits (a few
  // seconds at most) until their threads have ended. The handler must stay
  // valid until then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to.
  uint16_t port() const;

  // Accepts connections until accepting fails for good (or close() was
  // called) and returns that error. Passing failures such as running out of
  // file descriptors are logged and retried after a short pause.
  tarvik::Error serve();

  // Makes serve() return; safe to call from any thread.
  void close();

  // What the listener and every connection thread share (server.cpp).
  struct State;

 private:
  explicit Server(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// Opens the listener and serves until serving fails; returns that error.
tarvik::Error listenAndServe(std::string_view address, Handler handler,
                             std::shared_ptr<tarvik::EventLoops> loops = nullptr);

}  // namespace viewer
