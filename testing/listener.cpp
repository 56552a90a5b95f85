/*
 * Accepts TCP connections on one thread and gives each its own io_context and thread, on which the
 * session coroutine runs. A stop is posted to the connection's io_context, and the finished flag
 * tells the accepting thread that it may join and drop a connection. open binds the port before it
 * starts a thread; the destructor ends accepting first and then the connections.
 */
#include "testing/listener.h"

#include "base/ipaddr.h"

#include <cstdio>
#include <exception>
#include <list>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace subdms::detail {

// io comes first because acceptor is built on it and must be destroyed before it.
struct Listener::State {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io};
  Session session;
  // Touched by the accepting thread while it runs, afterwards by ~Listener.
  std::list<std::unique_ptr<Connection>> connections;
  std::thread thread;
};

namespace {

// A coroutine that ends with an exception has nobody to report to: say so on
// stderr rather than lose it.
void reportFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "subdms: connection ended by exception: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "subdms: connection ended by unknown exception\n");
  }
}

// Joins and drops the connections whose threads are done.
void reapFinished(std::list<std::unique_ptr<Connection>>& connections) {
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->finished.load()) {
      (*it)->thread.join();
      // The join has to come first, as erase destroys the Connection that the thread works on.
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
}

// Closes whatever the connection's session waits on, on its own thread.
void stopConnection(Connection& connection) {
  // Sockets and timers may not be used from two threads at once, hence the post. The flag is set
  // before the cancelled waits resume the session, which then sees it. If run has already
  // returned, the handler never executes and the connection's thread closes the sockets itself.
  asio::post(connection.io, [&connection] {
    boost::system::error_code ignored;
    connection.stopping = true;
    connection.socket.close(ignored);
    connection.upstream.close(ignored);
    connection.timer.cancel();
  });
}

// make_address reads numeric addresses and looks up no names, so localhost is mapped by hand, to
// 127.0.0.1.
std::expected<asio::ip::address, std::string> parseBindAddress(const std::string& address) {
  if (address == "localhost") return asio::ip::address_v4::loopback();
  boost::system::error_code ec;
  auto parsed = asio::ip::make_address(address, ec);
  if (ec) return std::unexpected("invalid address " + address + ": " + ec.message());
  return parsed;
}

}  // namespace

std::string joinHostPort(const std::string& host, uint16_t port) {
  return base::joinHostPort(host, std::to_string(port));
}

std::expected<std::unique_ptr<Listener>, std::string> Listener::open(const std::string& address,
                                                                     uint16_t port,
                                                                     Session session) {
  auto bindAddress = parseBindAddress(address);
  if (!bindAddress) return std::unexpected(bindAddress.error());
  auto state = std::make_unique<State>();
  state->session = std::move(session);
  asio::ip::tcp::endpoint endpoint(*bindAddress, port);
  auto& acceptor = state->acceptor;
  boost::system::error_code ec;
  // The first step to fail sets ec, the rest are skipped, and its message is the one returned.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected(joinHostPort(address, port) + ": " + ec.message());
  // For port 0 the system picks a free port, so the real number is read back after the bind.
  uint16_t boundPort = acceptor.local_endpoint(ec).port();
  if (ec) return std::unexpected(joinHostPort(address, port) + ": " + ec.message());

  std::unique_ptr<Listener> listener(new Listener(std::move(state), boundPort));
  State& s = *listener->state_;
  // Spawned before run starts, because run returns at once when it has no work.
  asio::co_spawn(s.io, listener->acceptLoop(), reportFailure);
  s.thread = std::thread([&s] { s.io.run(); });
  return listener;
}

Listener::Listener(std::unique_ptr<State> state, uint16_t port)
    : state_(std::move(state)), port_(port) {}

// Closing the acceptor ends acceptLoop, and with it run and the thread; after that join the list
// belongs to this thread. All connections are told to stop before the first is joined, so that
// they wind down side by side.
Listener::~Listener() {
  State& s = *state_;
  asio::post(s.io, [&s] {
    boost::system::error_code ignored;
    s.acceptor.close(ignored);
  });
  s.thread.join();
  for (auto& connection : s.connections) stopConnection(*connection);
  for (auto& connection : s.connections) connection->thread.join();
}

asio::awaitable<void> Listener::acceptLoop() {
  State& s = *state_;
  for (;;) {
    auto connection = std::make_unique<Connection>();
    auto [ec] = co_await s.acceptor.async_accept(connection->socket, nothrow);
    // Tested before ec, because closing the acceptor also fails the accept, which would otherwise
    // be retried forever.
    if (!s.acceptor.is_open()) co_return;
    if (ec) {
      // The peer gave up before we took it, or we ran out of descriptors:
      // pause briefly rather than spin.
      asio::steady_timer pause(s.io, std::chrono::milliseconds(10));
      co_await pause.async_wait(nothrow);
      continue;
    }
    reapFinished(s.connections);
    connection->number = accepted_.fetch_add(1) + 1;
    Connection& c = *connection;
    asio::co_spawn(c.io, s.session(c), reportFailure);
    c.thread = std::thread([&c] {
      c.io.run();
      boost::system::error_code ignored;
      c.socket.close(ignored);
      c.upstream.close(ignored);
      // Set last: from here on the accepting thread may join this thread and destroy the
      // Connection.
      c.finished.store(true);
    });
    s.connections.push_back(std::move(connection));
  }
}

}  // namespace subdms::detail
