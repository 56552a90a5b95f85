/*
 * Accepts connections on loop 0, spreads them over the event loops and stops them again in steps.
 * serve() blocks on a future that is fulfilled when acceptConnections() ends; close(), drain() and
 * cut() set flags in the shared state and post work to the loops. Open connections are counted and
 * shut down only on their own loop, and sumOverLoops() collects what the loops return. An orderly
 * stop is drain(), waitUntilNoneOpen(), then cut().
 */
#include "httpd/server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <vector>

#include "httpd/connection.h"
#include "httpd/listener.h"

namespace httpd {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using runtime::Task;

// The listening socket on loop 0 and the end of its accept loop.
struct Server::Listener {
  explicit Listener(asio::io_context& loop) : acceptor(loop) {}
  tcp::acceptor acceptor;
  std::promise<base::Status> acceptEnded;
  std::shared_future<base::Status> ended;  // valid once serve() has started
};

namespace {

// How long the destructor waits for open connections to end.
constexpr auto kCloseWait = std::chrono::seconds(5);

// 1000 ms gives "1s", 640 ms gives "640ms".
std::string durationText(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + "s";
  return std::to_string(d.count()) + "ms";
}

std::string localAddress(const tcp::acceptor& acceptor) {
  boost::system::error_code ignored;
  auto local = acceptor.local_endpoint(ignored);
  return local.address().to_string() + ":" + std::to_string(local.port());
}

// Accepts connections and starts each one on the next loop in turn, until
// accepting fails for good or the server stops.
Task<base::Status> acceptConnections(tcp::acceptor& acceptor, runtime::EventLoops& loops,
                                     std::shared_ptr<ServerShared> shared) {
  using std::chrono::milliseconds;
  milliseconds pause{0};
  for (;;) {
    // Catches a stop during a retry pause: stopAccepting() cancels the accept but not the timer,
    // so the stop may take up to a second to be seen.
    if (shared->closing) co_return base::Status{};
    const size_t loop = loops.nextIndex();
    // The accept runs on loop 0, but the new socket is bound to the target loop from the start.
    const asio::any_io_executor target = loops.at(loop).get_executor();
    auto [ec, socket] = co_await acceptor.async_accept(target, runtime::nothrow);
    // Checked before ec, so that an accept cancelled by stopAccepting() ends as success. A socket
    // accepted at that moment is dropped, which closes it.
    if (shared->closing) co_return base::Status{};
    if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) continue;
    if (ec && isPassingAcceptError(ec)) {
      // Runs 5, 10, 20 and so on to 640, then 1000 ms, where it stays until an accept succeeds.
      pause = pause.count() == 0 ? milliseconds(5) : std::min(pause * 2, milliseconds(1000));
      shared->log("http: Accept error: " + ec.message() + "; retrying in " + durationText(pause));
      asio::steady_timer timer(acceptor.get_executor(), pause);
      co_await timer.async_wait(runtime::nothrow);
      continue;
    }
    if (ec) co_return base::fail("accept tcp " + localAddress(acceptor) + ": " + ec.message());
    pause = milliseconds(0);
    tuneConnection(socket);
    // Posted, so that the connection starts on its own loop's thread. shared is copied, since the
    // next round still needs it.
    asio::post(target, [socket = std::move(socket), shared, loop]() mutable {
      startConnection(std::move(socket), std::move(shared), loop);
    });
  }
}

// Ends every connection on loop that waits for its next request; on that loop.
void closeIdle(ServerShared& shared, size_t loop) {
  shared.connections.forEach(loop, [](OpenConnection& c) {
    if (c.busy) return;
    // Shutdown ends the read that an idle connection waits in, while the socket object stays with
    // its owner.
    boost::system::error_code ec;
    c.socket->shutdown(tcp::socket::shutdown_both, ec);
  });
}

}  // namespace

Server::Server(std::shared_ptr<runtime::EventLoops> loops, std::shared_ptr<ServerShared> shared,
               std::unique_ptr<Listener> listener)
    : loops_(std::move(loops)), shared_(std::move(shared)), listener_(std::move(listener)) {}

base::Result<std::unique_ptr<Server>> Server::make(
    Handler handler, std::shared_ptr<runtime::EventLoops> loops, ServerOptions options,
    const std::function<base::Status(tcp::acceptor&)>& open) {
  if (!loops) loops = std::make_shared<runtime::EventLoops>(1);
  auto shared =
      std::make_shared<ServerShared>(std::move(handler), loops->size(), std::move(options));
  auto listener = std::make_unique<Listener>(loops->at(0));
  // On failure no Server exists yet, so its destructor does not run; the listener goes here,
  // before the loops.
  if (auto opened = open(listener->acceptor); !opened) {
    return base::fail(std::move(opened.error()));
  }
  return std::unique_ptr<Server>(
      new Server(std::move(loops), std::move(shared), std::move(listener)));
}

base::Result<std::unique_ptr<Server>> Server::listen(std::string_view address, Handler handler,
                                                     std::shared_ptr<runtime::EventLoops> loops,
                                                     ServerOptions options) {
  // The lambda holds only a view of address, which is enough because make() calls it before
  // returning.
  return make(std::move(handler), std::move(loops), std::move(options),
              [address](tcp::acceptor& acceptor) { return openListener(acceptor, address); });
}

base::Result<std::unique_ptr<Server>> Server::adopt(int listeningSocket, std::string_view address,
                                                    Handler handler,
                                                    std::shared_ptr<runtime::EventLoops> loops,
                                                    ServerOptions options) {
  return make(std::move(handler), std::move(loops), std::move(options),
              [listeningSocket, address](tcp::acceptor& acceptor) {
                return adoptListener(acceptor, listeningSocket, address);
              });
}

// Takes things down in order: accept loop, connections, sweeps, acceptor. It blocks on work posted
// to each loop, so on a loop thread it would wait forever.
Server::~Server() {
  close();
  // Not valid when serve() never ran. Otherwise the accept loop must be over first, since until
  // then it may hand further connections to the loops.
  if (listener_->ended.valid()) listener_->ended.wait();
  for (size_t loop = 0; loop < loops_->size(); ++loop) {
    asio::post(loops_->at(loop), [shared = shared_, loop] {
      shared->connections.forEach(loop, [](OpenConnection& c) {
        boost::system::error_code ec;
        c.socket->shutdown(tcp::socket::shutdown_both, ec);
      });
    });
  }
  shared_->connections.waitUntilNoneOpen(kCloseWait);
  // The sweeps' timers belong to the loops, which may go before the last
  // holder of the shared state.
  sumOverLoops([this](size_t loop) {
    // The sum is of no interest; the call is made because it returns only after every loop has
    // stopped its sweep.
    stopLimitSweep(*shared_, loop);
    return size_t{0};
  });
  // The acceptor is closed on its loop; only then may it go.
  std::promise<void> closed;
  // this and closed can be captured bare because the wait below outlasts the task.
  asio::post(loops_->at(0), [this, &closed] {
    boost::system::error_code ec;
    listener_->acceptor.close(ec);
    closed.set_value();
  });
  closed.get_future().wait();
}

uint16_t Server::port() const {
  boost::system::error_code ec;
  // Gives 0 when the socket has no local address, as after drain() has closed it.
  return listener_->acceptor.local_endpoint(ec).port();
}

void Server::stopAccepting() {
  // Set before the cancel is posted: an accept that completes ahead of the cancel still finds the
  // flag and starts no other.
  shared_->closing = true;
  asio::post(loops_->at(0), [listener = listener_.get()] {
    boost::system::error_code ec;
    listener->acceptor.cancel(ec);
  });
}

void Server::close() {
  // Set at once here, but by drain() only when the grace time is over. No connection is shut down
  // here; cut() and the destructor do that.
  shared_->idleClosed = true;
  stopAccepting();
}

void Server::drain(std::chrono::milliseconds grace) {
  stopAccepting();
  // Closed rather than only no longer accepted from: when the socket is
  // this process's alone, new connections are refused at once instead of
  // waiting in the backlog until they are cut. When systemd holds it too,
  // they wait there for the next process.
  asio::post(loops_->at(0), [listener = listener_.get()] {
    boost::system::error_code ec;
    listener->acceptor.close(ec);
  });
  for (size_t loop = 0; loop < loops_->size(); ++loop) {
    asio::io_context& context = loops_->at(loop);
    asio::post(context, [shared = shared_, &context, loop, grace] {
      // The handler holds the timer. Otherwise the timer would be destroyed as this task ends,
      // which cancels the wait, and the handler, which ignores its error code, would close idle
      // connections without any grace.
      auto timer = std::make_shared<asio::steady_timer>(context, grace);
      timer->async_wait([shared, loop, timer](boost::system::error_code) {
        shared->idleClosed = true;
        closeIdle(*shared, loop);
      });
    });
  }
}

size_t Server::openConnections() const {
  return shared_->connections.open();
}

bool Server::waitUntilNoneOpen(std::chrono::milliseconds limit) {
  return shared_->connections.waitUntilNoneOpen(limit);
}

size_t Server::sumOverLoops(const std::function<size_t(size_t)>& f) {
  // Sized before the first post, because the tasks refer to its elements and to f; the get() calls
  // below keep both alive until every loop has answered.
  std::vector<std::promise<size_t>> parts(loops_->size());
  for (size_t loop = 0; loop < loops_->size(); ++loop) {
    asio::post(loops_->at(loop), [&f, &part = parts[loop], loop] { part.set_value(f(loop)); });
  }
  size_t sum = 0;
  for (auto& part : parts) sum += part.get_future().get();
  return sum;
}

size_t Server::busyConnections() {
  return sumOverLoops([this](size_t loop) {
    // One count per loop, so the loops share nothing while they run in parallel.
    size_t busy = 0;
    shared_->connections.forEach(loop, [&busy](OpenConnection& c) { busy += c.busy ? 1 : 0; });
    return busy;
  });
}

size_t Server::cut() {
  close();
  return sumOverLoops([this](size_t loop) {
    // Counted in the pass that shuts the sockets down, on their own loop, so no connection changes
    // state between the two.
    size_t busy = 0;
    shared_->connections.forEach(loop, [&busy](OpenConnection& c) {
      busy += c.busy ? 1 : 0;
      boost::system::error_code ec;
      c.socket->shutdown(tcp::socket::shutdown_both, ec);
    });
    return busy;
  });
}

base::Status Server::serve() {
  // A promise gives out its future once, so serve() can run only once per server. The future is
  // shared because the destructor waits on it too.
  listener_->ended = listener_->acceptEnded.get_future().share();
  asio::co_spawn(loops_->at(0), acceptConnections(listener_->acceptor, *loops_, shared_),
                 [listener = listener_.get()](std::exception_ptr thrown, base::Status ended) {
                   // After an exception ended is merely a default Status, which would read as
                   // success.
                   if (thrown) ended = base::fail("http: accept loop ended by an exception");
                   listener->acceptEnded.set_value(std::move(ended));
                 });
  return listener_->ended.get();
}

}  // namespace httpd
