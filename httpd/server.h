// The HTTP server: plain HTTP/1.x on one listening socket, every connection
// a coroutine on one of the event loops (connections are handed to the loops
// in turn), one handler for every request; see connection.h for what a
// connection does. Each answer goes out in one gather write of the header
// and the handler's body pieces, with Content-Length and Date.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "httpd/message.h"
#include "httpd/server_options.h"
#include "runtime/event_loops.h"

namespace httpd {

struct ServerShared;

class Server {
 public:
  // Opens the listener on address (see openListener in listener.h). The
  // connections and their handlers run on loops; without loops the server
  // starts one loop of its own. Connections past one of the options' limits
  // are closed.
  static base::Result<std::unique_ptr<Server>> listen(
      std::string_view address, Handler handler,
      std::shared_ptr<runtime::EventLoops> loops = nullptr, ServerOptions options = {});
  // The same on a listening socket that the process was given (systemd's
  // socket activation), which the server takes over once it matches address
  // (see adoptListener in listener.h).
  static base::Result<std::unique_ptr<Server>> adopt(
      int listeningSocket, std::string_view address, Handler handler,
      std::shared_ptr<runtime::EventLoops> loops = nullptr, ServerOptions options = {});

  // Stops the listener, ends every open connection and waits (a few seconds
  // at most) until they have ended. The handler must stay valid until then.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port the listener is bound to.
  uint16_t port() const;

  // Accepts connections until the server stops (close(), drain() or cut():
  // success) or accepting fails for good (that error). Passing failures
  // such as running out of file descriptors are logged and retried after a
  // short pause. Blocks the calling thread, which must not be a loop thread.
  base::Status serve();

  // Makes serve() return; safe to call from any thread.
  void close();

  // The orderly stop, first step: no more accepting (the listening socket
  // is closed; one that systemd holds stays open for the next process, the
  // connections in its backlog waiting there), and every answer from now on
  // says "Connection: close" and closes its connection: those amid a request
  // and those whose next request comes within grace. A connection that
  // stays silent through grace is closed then, as is one accepted after it.
  // A client that keeps asking thus never finds its connection closed under
  // a request. Safe from any thread.
  void drain(std::chrono::milliseconds grace);
  // Connections open now. Safe from any thread.
  size_t openConnections() const;
  // Waits until no connection is open or the time is up; false then.
  bool waitUntilNoneOpen(std::chrono::milliseconds limit);
  // Connections amid a request (its first bytes have arrived, its answer is
  // not written yet), counted on their loops.
  size_t busyConnections();
  // The orderly stop, last step: ends every connection still open at once
  // and returns how many of them were amid a request.
  size_t cut();
  // busyConnections() and cut() block the calling thread until each loop
  // has done its part; never call them on a loop thread.

 private:
  struct Listener;
  Server(std::shared_ptr<runtime::EventLoops> loops, std::shared_ptr<ServerShared> shared,
         std::unique_ptr<Listener> listener);
  // A server whose listener open() makes listening.
  static base::Result<std::unique_ptr<Server>> make(
      Handler handler, std::shared_ptr<runtime::EventLoops> loops, ServerOptions options,
      const std::function<base::Status(boost::asio::ip::tcp::acceptor&)>& open);
  // No more accepting; answers say "Connection: close" from now on.
  void stopAccepting();
  // Runs f(loop index) on every loop, one after another in parallel, and
  // returns the sum of what they returned.
  size_t sumOverLoops(const std::function<size_t(size_t)>& f);

  // Declared first: the loops go last, after everything that lives on them.
  std::shared_ptr<runtime::EventLoops> loops_;
  std::shared_ptr<ServerShared> shared_;
  std::unique_ptr<Listener> listener_;
};

}  // namespace httpd
