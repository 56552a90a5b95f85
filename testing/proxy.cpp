// RecordingProxy: a forward proxy for tests. Plain requests in absolute form
// are sent on to their origin on a fresh connection and the answer relayed;
// CONNECT opens a tunnel that copies bytes both ways until either side ends.
// A connection that starts with the byte 5 speaks SOCKS5 instead.
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "testing/listener.h"
#include "testing/substitute_dms.h"

namespace subdms {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using detail::Connection;
using detail::nothrow;

namespace {

// 1 << 20 is 1,048,576 bytes. The limit covers the client's request headers in serve as well as
// the origin's answer headers in forward.
constexpr uint32_t kHeaderLimit = 1 << 20;
// The buffer size of one pipe, so a tunnel holds two of them, one per direction.
constexpr size_t kPipeChunk = 16 * 1024;

// No Content-Length here: what follows the blank line is already tunnel data. Being constants,
// these three texts outlive the asynchronous writes that refer to them.
constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection established\r\n\r\n";
// The zero length tells the client that the answer is complete, and "close" matches the callers,
// which end the session after sending it.
constexpr std::string_view kBadGateway =
    "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Where to connect. An IPv6 host is kept without its brackets, the form make_address reads.
struct Endpoint {
  std::string host;
  uint16_t port = 0;
};

std::string joinHostPortText(const std::string& host, uint16_t port) {
  return detail::joinHostPort(host, port);
}

// "host:port" or "[v6]:port" of a CONNECT target.
std::optional<Endpoint> splitAuthority(std::string_view authority) {
  // The last colon separates the port, so the colons inside an IPv6 address do no harm:
  // "[::1]:443" splits at index 5 into "[::1]" and "443", and the host becomes "::1". A target
  // without a colon or with nothing behind it is refused.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == authority.size()) return std::nullopt;
  std::string_view host = authority.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  std::string_view portText = authority.substr(colon + 1);
  uint16_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number that fits 16 bits. "443" passes; "65536" fails with an
  // out-of-range error, and "80x" fails because parsing stops before the end.
  if (ec != std::errc() || end != portText.data() + portText.size()) return std::nullopt;
  return Endpoint{std::string(host), port};
}

}  // namespace

// State shared by all connections of one proxy. serve picks the protocol and hands over to socks,
// tunnel or forward; these reach the target through connectUpstream. Each connection runs on its
// own thread, so the two lists are changed under mu.
struct RecordingProxy::Impl {
  explicit Impl(HostMap hostMap) : hosts(std::move(hostMap)) {}

  asio::awaitable<void> serve(Connection& connection);
  asio::awaitable<boost::system::error_code> connectUpstream(Connection& connection,
                                                             const Endpoint& endpoint);
  asio::awaitable<void> tunnel(Connection& connection, std::string_view authority,
                               beast::flat_buffer& pending);
  asio::awaitable<bool> forward(Connection& connection, http::request<http::string_body> request);
  asio::awaitable<void> socks(Connection& connection, beast::flat_buffer& buffer);
  // Called from connection threads while a test may be reading the list through seen().
  void remember(std::string entry) {
    std::lock_guard lock(mu);
    entries.push_back(std::move(entry));
  }
  void rememberAuthorization(std::string_view value) {
    std::lock_guard lock(mu);
    authorizations.emplace_back(value);
  }

  const HostMap hosts;  // read-only while serving
  mutable std::mutex mu;
  std::vector<std::string> entries;         // guarded by mu
  std::vector<std::string> authorizations;  // guarded by mu
  // Declared last, so it is destroyed first.
  std::unique_ptr<detail::Listener> listener;
};

namespace {

// Copies bytes from one socket to the other until from ends; then ends the
// sending direction of to, so that the peer sees the end as well.
asio::awaitable<void> pipe(asio::ip::tcp::socket& from, asio::ip::tcp::socket& to) {
  // The array lives in the coroutine frame and is reused on each round. That works because the
  // write below finishes before the next read starts, which also makes a slow receiver hold back
  // the sender.
  std::array<char, kPipeChunk> chunk;
  for (;;) {
    auto [readError, n] = co_await from.async_read_some(asio::buffer(chunk), nothrow);
    // Forward what arrived before looking at the read error, so that bytes delivered together with
    // an error are not lost.
    if (n > 0) {
      auto [writeError, written] = co_await asio::async_write(to, asio::buffer(chunk, n), nothrow);
      if (writeError) break;
    }
    if (readError) break;
  }
  // The other side may already have closed the socket; there is nothing left to do about an error
  // here.
  boost::system::error_code ignored;
  to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

// The tunnel once it stands: first what the client already sent behind its
// request, then bytes both ways until both sides have ended.
asio::awaitable<void> relay(Connection& connection, beast::flat_buffer& early) {
  // These bytes must go out before the pipes start, or later client data could overtake them.
  if (early.size() > 0) {
    auto [writeError, written] =
        co_await asio::async_write(connection.upstream, early.data(), nothrow);
    if (writeError) co_return;
  }
  using namespace asio::experimental::awaitable_operators;
  // pipe ends normally even after a socket error, so && waits for both directions. A client that
  // has finished sending can therefore still receive the rest of the answer.
  co_await (pipe(connection.socket, connection.upstream) &&
            pipe(connection.upstream, connection.socket));
}

// The result of the write is dropped because the callers end the session whether or not the text
// arrived. The text must stay valid until the write ends.
asio::awaitable<void> reply(Connection& connection, std::string_view text) {
  co_await asio::async_write(connection.socket, asio::buffer(text), nothrow);
}

}  // namespace

asio::awaitable<boost::system::error_code> RecordingProxy::Impl::connectUpstream(
    Connection& connection, const Endpoint& endpoint) {
  auto mapped = hosts.find(endpoint.host);
  std::string host = mapped != hosts.end() ? mapped->second : endpoint.host;
  boost::system::error_code ec;
  // A client that keeps its connection alive comes through here once per request, so the socket
  // may have been used before. Closing it lets the connect open it afresh for the address family
  // needed. The error left in ec is overwritten by make_address.
  connection.upstream.close(ec);
  // An address needs no resolver (whose lookups could not be cancelled).
  auto address = asio::ip::make_address(host, ec);
  if (!ec) {
    auto [connectError] = co_await connection.upstream.async_connect(
        asio::ip::tcp::endpoint(address, endpoint.port), nothrow);
    co_return connectError;
  }
  // The resolver runs on the connection's own io_context, so its completion arrives on the
  // connection's thread.
  asio::ip::tcp::resolver resolver(connection.io);
  auto [resolveError, results] =
      co_await resolver.async_resolve(host, std::to_string(endpoint.port), nothrow);
  if (resolveError) co_return resolveError;
  // Tries the resolved addresses in turn until one accepts; the error is set when none does.
  auto [connectError, connected] =
      co_await asio::async_connect(connection.upstream, results, nothrow);
  co_return connectError;
}

asio::awaitable<void> RecordingProxy::Impl::tunnel(Connection& connection,
                                                   std::string_view authority,
                                                   beast::flat_buffer& pending) {
  // Recorded before any check, so targets that turn out malformed or unreachable appear in seen()
  // too.
  remember("CONNECT " + std::string(authority));
  auto endpoint = splitAuthority(authority);
  if (!endpoint) {
    co_await reply(connection, kBadRequest);
    co_return;
  }
  // A set error code counts as true, so this branch is the failure.
  if (co_await connectUpstream(connection, *endpoint)) {
    co_await reply(connection, kBadGateway);
    co_return;
  }
  // The client must have this answer before the first tunnel byte, so the write completes before
  // relay starts.
  auto [replyError, replied] =
      co_await asio::async_write(connection.socket, asio::buffer(kEstablished), nothrow);
  if (replyError) co_return;
  // Bytes the client sent right behind its CONNECT belong to the tunnel.
  co_await relay(connection, pending);
}

asio::awaitable<bool> RecordingProxy::Impl::forward(Connection& connection,
                                                    http::request<http::string_body> request) {
  // An owned copy: the parsed url below refers to this text, while request.target() is overwritten
  // further down.
  std::string target(request.target());
  remember(std::string(request.method_string()) + " " + target);
  // A request without the header adds "", which keeps one entry per plain request or CONNECT. It
  // has to happen before the header is erased below.
  rememberAuthorization(request[http::field::proxy_authorization]);
  auto url = boost::urls::parse_absolute_uri(target);
  // Only absolute http URLs can be forwarded here; https reaches its origin through CONNECT.
  if (!url || url->scheme() != "http" || !url->has_authority()) {
    co_await reply(connection, kBadRequest);
    co_return false;
  }
  Endpoint endpoint{url->host_address(), url->has_port() ? url->port_number() : uint16_t{80}};
  if (co_await connectUpstream(connection, endpoint)) {
    co_await reply(connection, kBadGateway);
    co_return false;
  }
  // Read the client's wish before keep_alive(false) overwrites it in the same request.
  bool clientKeepAlive = request.keep_alive();
  std::string originForm(url->encoded_target());
  request.target(originForm.empty() ? "/" : originForm);
  // This header and the next concern the hop between client and proxy; passing on the second would
  // hand the proxy's credentials to the origin.
  request.erase("Proxy-Connection");
  request.erase(http::field::proxy_authorization);
  // The upstream connection serves this one request, so the origin is asked to close it
  // afterwards.
  request.keep_alive(false);
  auto [writeError, written] = co_await http::async_write(connection.upstream, request, nothrow);
  if (writeError) {
    co_await reply(connection, kBadGateway);
    co_return false;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  // Lifts the library's default limit on body size. The whole answer is held in memory before any
  // of it is relayed.
  parser.body_limit(boost::none);
  // An answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for bytes that do not come.
  if (request.method() == http::verb::head) parser.skip(true);
  auto [readError, read] = co_await http::async_read(connection.upstream, buffer, parser, nothrow);
  boost::system::error_code ignored;
  connection.upstream.close(ignored);
  if (readError) co_return false;  // the origin failed mid-answer: so does the client's connection

  http::response<http::string_body> response = parser.release();
  // An answer delimited by the end of its connection needs a length now.
  if (!response.has_content_length() && !response.chunked() &&
      request.method() != http::verb::head) {
    response.content_length(response.body().size());
  }
  // The origin's "close" belonged to the upstream connection. The client is told what holds for
  // its own.
  response.keep_alive(clientKeepAlive);
  http::response_serializer<http::string_body> serializer(response);
  boost::system::error_code relayError;
  // For HEAD the header goes out alone, whatever body length it announces.
  if (request.method() == http::verb::head) {
    std::tie(relayError, std::ignore) =
        co_await http::async_write_header(connection.socket, serializer, nothrow);
  } else {
    std::tie(relayError, std::ignore) =
        co_await http::async_write(connection.socket, serializer, nothrow);
  }
  // True tells serve to read another request from this client; false ends the connection.
  co_return !relayError && clientKeepAlive;
}

namespace {

// Reads until buffer holds at least n bytes; false when the peer ends first.
asio::awaitable<bool> readAtLeast(asio::ip::tcp::socket& socket, beast::flat_buffer& buffer,
                                  size_t n) {
  while (buffer.size() < n) {
    // Asks for room for at least 512 bytes, so a short handshake message may arrive in one read.
    // What comes beyond n stays in the buffer for the next step.
    auto space = buffer.prepare(std::max<size_t>(n - buffer.size(), 512));
    auto [ec, read] = co_await socket.async_read_some(space, nothrow);
    buffer.commit(read);
    // The peer may end right after its last message, so enough bytes count as success despite the
    // error.
    if (ec) co_return buffer.size() >= n;
  }
  co_return true;
}

// The view points into the buffer. Reading more may move the storage, so callers take a new view
// after each readAtLeast.
std::string_view bufferText(const beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

}  // namespace

asio::awaitable<void> RecordingProxy::Impl::socks(Connection& connection,
                                                  beast::flat_buffer& buffer) {
  auto& socket = connection.socket;
  // VER NMETHODS METHODS...
  if (!co_await readAtLeast(socket, buffer, 2)) co_return;
  const size_t methods = static_cast<uint8_t>(bufferText(buffer)[1]);
  if (!co_await readAtLeast(socket, buffer, 2 + methods)) co_return;
  const std::string_view offered = bufferText(buffer).substr(2, methods);
  // Login wins when the client offers both methods, so that the user name can appear in seen().
  const bool wantsLogin = offered.find('\x02') != std::string_view::npos;
  const bool plain = offered.find('\x00') != std::string_view::npos;
  // offered points into these bytes, so they are released after both searches.
  buffer.consume(2 + methods);
  const char method = wantsLogin ? '\x02' : plain ? '\x00' : '\xFF';
  const char choice[2] = {'\x05', method};
  co_await asio::async_write(socket, asio::buffer(choice, 2), nothrow);
  // The client offered neither method; it has been told so, and the connection ends.
  if (method == '\xFF') co_return;
  std::string user;
  if (wantsLogin) {
    // VER ULEN UNAME PLEN PASSWD; any login is accepted.
    if (!co_await readAtLeast(socket, buffer, 2)) co_return;
    const size_t userLength = static_cast<uint8_t>(bufferText(buffer)[1]);
    // Three fixed bytes plus the name, enough to reach the password length. For user "bob" that is
    // 6 bytes with the length at index 5; a password of 2 bytes then makes 8 in all.
    if (!co_await readAtLeast(socket, buffer, 3 + userLength)) co_return;
    user = std::string(bufferText(buffer).substr(2, userLength));
    const size_t passLength = static_cast<uint8_t>(bufferText(buffer)[2 + userLength]);
    if (!co_await readAtLeast(socket, buffer, 3 + userLength + passLength)) co_return;
    buffer.consume(3 + userLength + passLength);
    const char accepted[2] = {'\x01', '\x00'};
    co_await asio::async_write(socket, asio::buffer(accepted, 2), nothrow);
  }
  // VER CMD RSV ATYP DST.ADDR DST.PORT
  if (!co_await readAtLeast(socket, buffer, 5)) co_return;
  const std::string_view head = bufferText(buffer);
  size_t addressLength = 0;
  switch (head[3]) {
    case 1:
      addressLength = 4;
      break;
    case 4:
      addressLength = 16;
      break;
    case 3:
      // The length byte counts as part of the address: "dms.example" has 11 characters, so
      // addressLength is 12 and the whole request 4 + 12 + 2 = 18 bytes.
      addressLength = 1 + static_cast<uint8_t>(head[4]);
      break;
    default:
      co_return;
  }
  if (!co_await readAtLeast(socket, buffer, 4 + addressLength + 2)) co_return;
  // A fresh view, since the read above may have moved what head pointed to.
  const std::string_view request = bufferText(buffer);
  std::string host;
  if (request[3] == 1) {
    asio::ip::address_v4::bytes_type bytes;
    std::copy_n(request.data() + 4, 4, bytes.begin());
    host = asio::ip::address_v4(bytes).to_string();
  } else if (request[3] == 4) {
    asio::ip::address_v6::bytes_type bytes;
    std::copy_n(request.data() + 4, 16, bytes.begin());
    host = asio::ip::address_v6(bytes).to_string();
  } else {
    host = std::string(request.substr(5, addressLength - 1));
  }
  // High byte first: 0x01 and 0xBB give 256 + 187 = 443. The casts keep a byte above 0x7F from
  // turning negative where char is signed.
  const uint16_t port =
      static_cast<uint16_t>((static_cast<uint8_t>(request[4 + addressLength]) << 8) |
                            static_cast<uint8_t>(request[5 + addressLength]));
  // Taken before consume, after which request must no longer be read.
  const bool connectCommand = request[1] == 1;
  buffer.consume(4 + addressLength + 2);
  remember("SOCKS5 " + (user.empty() ? "" : user + "@") + joinHostPortText(host, port));
  // The second byte is the result, 0 for success, and is changed below on failure. The bound
  // address is sent as IPv4 with zeros, which fixes the length at 10 bytes.
  char reply[10] = {'\x05', '\x00', '\x00', '\x01', 0, 0, 0, 0, 0, 0};
  // Named, not a temporary inside the co_await expression: GCC 12 destroys
  // such a temporary twice.
  const Endpoint endpoint{host, port};
  if (!connectCommand) {
    reply[1] = '\x07';
  } else if (co_await connectUpstream(connection, endpoint)) {
    reply[1] = '\x05';
  }
  auto [replyError, replied] = co_await asio::async_write(socket, asio::buffer(reply), nothrow);
  // A refusal is sent to the client as well, but the tunnel starts only on result 0. Bytes left in
  // buffer are the client's first tunnel data.
  if (replyError || reply[1] != 0) co_return;
  co_await relay(connection, buffer);
}

asio::awaitable<void> RecordingProxy::Impl::serve(Connection& connection) {
  // One buffer for the whole connection: bytes read beyond one request are the start of the next,
  // or of the tunnel.
  beast::flat_buffer buffer;
  // SOCKS5 starts with its version byte, which no HTTP request does.
  if (!co_await readAtLeast(connection.socket, buffer, 1)) co_return;
  // The byte is looked at but not consumed, so whichever protocol follows still finds it at the
  // front.
  if (bufferText(buffer)[0] == '\x05') {
    co_await socks(connection, buffer);
    co_return;
  }
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    auto [readError, read] = co_await http::async_read(connection.socket, buffer, parser, nothrow);
    if (readError || connection.stopping) co_return;
    http::request<http::string_body> request = parser.release();
    if (request.method() == http::verb::connect) {
      // forward records this header itself; tunnel does not, so it is done here.
      rememberAuthorization(request[http::field::proxy_authorization]);
      // The target is a view into request, which stays alive in this frame until tunnel returns.
      co_await tunnel(connection, request.target(), buffer);
      co_return;
    }
    if (!co_await forward(connection, std::move(request))) co_return;
  }
}

RecordingProxy::RecordingProxy(HostMap hosts) : impl_(std::make_unique<Impl>(std::move(hosts))) {
  // Impl lives on the heap, so this pointer stays valid when the proxy object is constructed
  // around it. A connection may be served before the listener is stored below; serving does not
  // touch that member.
  Impl* self = impl_.get();
  auto listener = detail::Listener::open(
      "127.0.0.1", 0, [self](Connection& connection) { return self->serve(connection); });
  if (!listener) {
    std::fprintf(stderr, "subdms: cannot start the proxy: %s\n", listener.error().c_str());
    std::abort();
  }
  impl_->listener = std::move(*listener);
}

// Destroying Impl destroys the listener first, which joins the connection threads while the lists
// and mutex they use still exist.
RecordingProxy::~RecordingProxy() = default;

uint16_t RecordingProxy::port() const {
  return impl_->listener->port();
}

std::string RecordingProxy::url() const {
  return "http://" + detail::joinHostPort("127.0.0.1", port());
}

// Returns a copy made under the lock, so a test may call it while connections are being served.
std::vector<std::string> RecordingProxy::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->entries;
}

std::vector<std::string> RecordingProxy::authorizations() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}

}  // namespace subdms
