// Listener: accepts TCP connections on one address and serves each on a
// thread of its own, so that a slow answer on one connection never holds back
// another. Shared by the substitute DMS and the recording proxy.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "runtime/event_loops.h"

namespace subdms::detail {

namespace asio = boost::asio;

using runtime::nothrow;

// One accepted connection. Everything in it belongs to the connection's own
// thread, which runs `io`; other threads reach it only through asio::post.
struct Connection {
  asio::io_context io;
  asio::ip::tcp::socket socket{io};    // the accepted client connection
  asio::ip::tcp::socket upstream{io};  // a second connection, for sessions that open one
  asio::steady_timer timer{io};        // for sessions that wait
  uint64_t number = 0;                 // from 1, in the order of acceptance
  bool stopping = false;               // set when the listener shuts down
  std::thread thread;                  // runs io until the session ends
  std::atomic<bool> finished{false};   // the thread has nothing left to do
};

// Serves one connection; it returns when the connection is done. It must
// wait only on the Connection's sockets and timer, so that shutting down
// (which closes and cancels them) ends it promptly.
using Session = std::function<asio::awaitable<void>(Connection&)>;

class Listener {
 public:
  // Binds address:port (port 0: any free port; "localhost" stands for
  // 127.0.0.1) and starts accepting. The error text names the address.
  static std::expected<std::unique_ptr<Listener>, std::string> open(const std::string& address,
                                                                    uint16_t port, Session session);
  // Stops accepting, closes every connection and joins every thread.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  uint16_t port() const { return port_; }
  uint64_t accepted() const { return accepted_.load(); }

 private:
  struct State;
  explicit Listener(std::unique_ptr<State> state, uint16_t port);
  asio::awaitable<void> acceptLoop();

  std::unique_ptr<State> state_;
  uint16_t port_ = 0;
  std::atomic<uint64_t> accepted_{0};
};

// "host:port", with the host in brackets when it is an IPv6 address.
std::string joinHostPort(const std::string& host, uint16_t port);

}  // namespace subdms::detail
