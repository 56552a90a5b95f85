#include "httpd/connection.h"

#include <unistd.h>
#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "httpd/answer_framing.h"
#include "httpd/request_reader.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using runtime::Task;

namespace {

// Asio's operations report failures as values here, never as exceptions.

// Registers the connection for its lifetime.
class Registration {
 public:
  Registration(ServerShared& shared, size_t loop, tcp::socket& socket)
      : shared_(shared), loop_(loop) {
    entry_.socket = &socket;
    shared_.connections.add(loop_, entry_);
  }
  ~Registration() { shared_.connections.remove(loop_, entry_); }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

  OpenConnection& entry() { return entry_; }

 private:
  ServerShared& shared_;
  size_t loop_;
  OpenConnection entry_;
};

std::string remoteAddress(const tcp::socket& sock) {
  boost::system::error_code ec;
  auto ep = sock.remote_endpoint(ec);
  if (ec) return "?";
  std::string host = ep.address().to_string();
  if (ep.address().is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// The direct peer in the form the allow list compares: IPv4 as IPv4-mapped
// IPv6. nullopt when the socket no longer knows it.
std::optional<base::IPAddress> peerAddress(const tcp::socket& sock) {
  boost::system::error_code ec;
  const auto ep = sock.remote_endpoint(ec);
  if (ec) return std::nullopt;
  const asio::ip::address_v6 v6 =
      ep.address().is_v4() ? asio::ip::make_address_v6(asio::ip::v4_mapped, ep.address().to_v4())
                           : ep.address().to_v6();
  base::IPAddress peer;
  const asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
  std::copy(bytes.begin(), bytes.end(), peer.bytes.begin());
  return peer;
}

using Clock = OpenConnection::Clock;

void enterPhase(OpenConnection& entry, OpenConnection::Phase phase) {
  entry.phase = phase;
  entry.since = coarseNow();
}

// Enters the writing phase and returns the completion condition for
// asio::async_write that writes everything (kWriteAll) and counts every
// piece the kernel takes as progress for the send limit.
auto writingTracked(OpenConnection& entry) {
  enterPhase(entry, OpenConnection::Phase::Writing);
  return [&entry](const boost::system::error_code& ec, size_t written) -> size_t {
    if (written > 0) entry.since = coarseNow();
    return runtime::kWriteAll(ec, 0);
  };
}

Task<bool> sendAll(tcp::socket& sock, std::string_view bytes, OpenConnection& entry) {
  auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes.data(), bytes.size()),
                                            writingTracked(entry), runtime::nothrow);
  co_return !ec;
}

// Answers a request the server refuses itself; the connection closes.
Task<After> refuse(tcp::socket& sock, const Refusal& refusal, OpenConnection& entry) {
  const std::string answer = errorAnswer(refusal.status, refusal.body);
  co_await sendAll(sock, answer, entry);
  co_return After::CloseLingering;
}

// The answer to a request that was not read whole within the header limit.
const Refusal kRequestTimeout{408, "408 Request Timeout"};

// Runs the handler; nullopt when it threw (logged as a Go server logs a panic).
Task<std::optional<ResponseWriter>> runHandler(const ServerShared& shared, const Request& request,
                                               const tcp::socket& sock) {
  ResponseWriter w;
  if (request.method == "OPTIONS" && request.target == "*") co_return w;
  std::string panic;
  try {
    co_await shared.handler(w, request);
    co_return w;
  } catch (const std::exception& e) {
    panic = e.what();
  } catch (...) {
    panic = "unknown exception";
  }
  shared.log("http: panic serving " + remoteAddress(sock) + ": " + panic);
  co_return std::nullopt;
}

// Header and body pieces in one gather write. False when writing failed.
Task<bool> writeAnswer(tcp::socket& sock, const ResponseWriter& w, int version, bool head,
                       After after, OpenConnection& entry) {
  const std::string header = answerHead(w, version, after);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(1 + w.pieces().size());
  buffers.emplace_back(header.data(), header.size());
  if (bodyAllowed(w.status()) && !head) {
    for (const ResponseWriter::Piece& piece : w.pieces()) {
      const std::string_view text = piece.text();
      if (!text.empty()) buffers.emplace_back(text.data(), text.size());
    }
  }
  auto [ec, n] = co_await asio::async_write(sock, buffers, writingTracked(entry), runtime::nothrow);
  co_return !ec;
}

// Serves one request whose first bytes are in buffer; returns how the
// connection goes on. Bytes of a pipelined next request stay in buffer.
Task<After> serveRequest(tcp::socket& sock, RequestBuffer& buffer, ServerShared& shared,
                         OpenConnection& entry) {
  entry.busy = true;
  enterPhase(entry, OpenConnection::Phase::Head);
  RequestReader reader(buffer);
  for (RequestReader::Step step = reader.next(); step != RequestReader::Step::Ready;
       step = reader.next()) {
    if (step == RequestReader::Step::Refused)
      co_return co_await refuse(sock, reader.refusal(), entry);
    if (step == RequestReader::Step::SendContinue) {
      if (!co_await sendAll(sock, "HTTP/1.1 100 Continue\r\n\r\n", entry)) co_return After::Close;
      continue;
    }
    // A body gets the header limit afresh, and every piece of it counts as progress.
    if (reader.inBody() && entry.phase != OpenConnection::Phase::Body) {
      enterPhase(entry, OpenConnection::Phase::Body);
    }
    auto [ec, n] = co_await sock.async_read_some(reader.room(), runtime::nothrow);
    reader.arrived(n);
    if (entry.timedOut) co_return co_await refuse(sock, kRequestTimeout, entry);
    if (ec == asio::error::eof) {
      if (reader.ended() == RequestReader::Step::Gone) co_return After::Close;
      co_return co_await refuse(sock, reader.refusal(), entry);
    }
    if (ec) co_return After::Close;
    if (reader.inBody()) entry.since = coarseNow();
  }

  entry.phase = OpenConnection::Phase::Handling;  // no limit: no time to take
  reader.request().peer = entry.peer;
  std::optional<ResponseWriter> w = co_await runHandler(shared, reader.request(), sock);
  if (!w) co_return After::Close;
  After after = reader.after();
  if (after == After::KeepOpen &&
      (beast::iequals(w->header("Connection"), "close") || shared.closing)) {
    after = After::Close;
  }
  if (!co_await writeAnswer(sock, *w, reader.version(), reader.isHead(), after, entry)) {
    co_return After::Close;
  }
  entry.busy = false;
  co_return after;
}

// Shuts the sending side and reads what the peer still sends for a short
// while, so that unread request bytes do not turn the close into a reset that
// would destroy the answer before the peer has read it.
Task<void> lingeringClose(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  constexpr size_t kMaxDrain = 4u << 20;
  asio::steady_timer deadline(sock.get_executor(), std::chrono::milliseconds(500));
  deadline.async_wait([&sock](boost::system::error_code waited) {
    if (!waited) sock.cancel();
  });
  std::vector<char> scratch(4096);
  for (size_t drained = 0; drained < kMaxDrain;) {
    auto [readError, n] = co_await sock.async_read_some(asio::buffer(scratch), runtime::nothrow);
    if (readError) break;
    drained += n;
  }
  deadline.cancel();
  sock.close(ec);
}

void closeNow(tcp::socket& sock) {
  boost::system::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  sock.close(ec);
}

// One connection between its requests. While it waits for the next request
// it is this object, its socket and a small read buffer, with no coroutine
// frame: thousands of idle keep-alive connections cost about a kilobyte each.
struct Connection {
  Connection(tcp::socket s, std::shared_ptr<ServerShared> sh, size_t l)
      : socket(std::move(s)), shared(std::move(sh)), loop(l), registration(*shared, loop, socket) {}

  tcp::socket socket;
  std::shared_ptr<ServerShared> shared;
  size_t loop;
  RequestBuffer buffer;
  Registration registration;
};

void awaitRequest(std::shared_ptr<Connection> c);

// Serves requests while they come back to back (pipelined, or already in
// the buffer), then goes back to waiting.
Task<void> serveRequests(std::shared_ptr<Connection> c) {
  try {
    for (;;) {
      const After after =
          co_await serveRequest(c->socket, c->buffer, *c->shared, c->registration.entry());
      if (after == After::KeepOpen) {
        if (c->buffer.size() > 0) continue;
        awaitRequest(std::move(c));
        co_return;
      }
      if (after == After::CloseLingering) {
        enterPhase(c->registration.entry(), OpenConnection::Phase::Closing);
        co_await lingeringClose(c->socket);
      } else {
        closeNow(c->socket);
      }
      co_return;
    }
  } catch (const std::exception& e) {
    c->shared->log(std::string("http: connection ended by exception: ") + e.what());
  }
  closeNow(c->socket);
}

// Waits for the first bytes of the next request; the read's completion
// holds the connection.
void awaitRequest(std::shared_ptr<Connection> c) {
  c->buffer.shrinkWhenIdle();
  enterPhase(c->registration.entry(), OpenConnection::Phase::Idle);
  tcp::socket& socket = c->socket;
  const auto room = c->buffer.room();
  socket.async_read_some(room, [c = std::move(c)](boost::system::error_code ec, size_t n) mutable {
    c->buffer.arrived(n);
    if (ec) {
      closeNow(c->socket);
      return;
    }
    // Busy from the first byte on: a server that stops lets this request finish.
    c->registration.entry().busy = true;
    const auto executor = c->socket.get_executor();
    asio::co_spawn(executor, serveRequests(std::move(c)), asio::detached);
  });
}

}  // namespace

void startConnection(tcp::socket socket, std::shared_ptr<ServerShared> shared, size_t loop) {
  auto connection = std::make_shared<Connection>(std::move(socket), std::move(shared), loop);
  if (connection->shared->idleClosed) {
    closeNow(connection->socket);
    return;
  }
  connection->registration.entry().peer = peerAddress(connection->socket);
  keepSweeping(connection->shared, loop, connection->socket.get_executor());
  awaitRequest(std::move(connection));
}

}  // namespace httpd
