/*
 * Runs the request loop of one connection: each request is read, turned into a Recorded and passed
 * to the responder, and the Answer that comes back is put on the wire. toWire settles status,
 * headers, body and whether to close; writeAnswer then sends the result through Beast, or writes
 * the body bytes itself when chunking, close-delimiting or a stall needs control over them. Idle
 * limit, delay and stall share the connection's one timer, so they must not overlap. After a delay
 * or stall the stopping flag decides whether to go on, because a stop cancels the timer.
 */
#include "testing/http_session.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include "testing/builtin_routes.h"
#include "testing/gzip.h"

namespace subdms::detail {

namespace beast = boost::beast;
namespace http = beast::http;

namespace {

// Generous on purpose: tests send long cookies and queries.
constexpr uint32_t kHeaderLimit = 1 << 20;
// 64 MiB. A larger body fails the read, which ends the connection without an answer.
constexpr uint64_t kBodyLimit = 64ull << 20;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// The target is split at its first question mark: "/a?b=c?d" gives path "/a" and query "b=c?d".
// Several Cookie headers add to one map.
Recorded recordOf(const Request& request, uint64_t connection) {
  Recorded recorded;
  recorded.method = std::string(request.method_string());
  recorded.target = std::string(request.target());
  size_t question = recorded.target.find('?');
  recorded.path = recorded.target.substr(0, question);
  if (question != std::string::npos) recorded.query = recorded.target.substr(question + 1);
  recorded.route = classifyRoute(recorded.path);
  for (const auto& field : request) {
    recorded.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (field.name() == http::field::cookie) parseCookies(field.value(), recorded.cookies);
  }
  recorded.body = request.body();
  recorded.connection = connection;
  return recorded;
}

bool hasField(const Answer& answer, std::string_view name) {
  for (const auto& [field, value] : answer.headers) {
    if (beast::iequals(field, name)) return true;
  }
  return false;
}

// Statuses whose answers never carry a body.
bool isBodiless(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

struct WireAnswer {
  Response response;
  bool closeAfter = false;  // the body was cut short: end the connection
};

// The order of steps matters: compression precedes the length, and the length precedes truncation,
// so that a computed Content-Length describes the full encoded body even when fewer bytes follow.
WireAnswer toWire(const Answer& answer, const Request& request) {
  WireAnswer wire;
  Response& response = wire.response;
  response.version(request.version());
  int status = answer.status;
  // A redirect needs a 3xx status: 200 becomes 302, while a scripted 307 stays.
  if (!answer.redirectTo.empty() && (status < 300 || status >= 400)) status = 302;
  std::string body = answer.body;
  if (answer.gzip) {
    auto compressed = gzipCompress(body);
    if (!compressed) {
      status = 500;
      body = compressed.error();
    } else {
      body = std::move(*compressed);
      if (answer.corruptGzip) corruptGzip(body);
      response.set(http::field::content_encoding, "gzip");
    }
  }
  response.result(static_cast<unsigned>(status));
  // insert keeps earlier fields of the same name, so repeated headers and several cookies all go
  // out; set would replace them.
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  for (const auto& cookie : answer.setCookies) response.insert(http::field::set_cookie, cookie);
  if (!answer.redirectTo.empty()) response.set(http::field::location, answer.redirectTo);
  const bool framedOtherwise = answer.chunked || answer.closeDelimited;
  if (isBodiless(status)) {
    body.clear();
  } else if (!hasField(answer, "Content-Length") && !framedOtherwise) {
    response.content_length(body.size());
  }
  if (answer.chunked) response.set(http::field::transfer_encoding, "chunked");
  // With a computed length of 100 and truncateAfter 40, the header still promises 100 bytes, 40
  // are sent and the connection closes. A limit at or above the size changes nothing.
  if (answer.truncateAfter && *answer.truncateAfter < body.size()) {
    body.resize(*answer.truncateAfter);
    wire.closeAfter = true;
  }
  response.body() = std::move(body);
  if (answer.closeDelimited) wire.closeAfter = true;
  response.keep_alive(request.keep_alive() && !wire.closeAfter);
  return wire;
}

// Statuses and reasons of the interim answers tests ask for.
std::string interimAnswer(int status) {
  std::string reason = status == 100 ? "Continue" : status == 103 ? "Early Hints" : "Interim";
  std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  if (status == 103) text += "Link: </api/style.css>; rel=preload\r\n";
  return text + "\r\n";
}

// For 20 bytes in chunks of 16 the size lines are "10;ext=1" and "4", followed by the closing "0"
// chunk. An empty body gives just that closing chunk.
std::string chunkedBody(std::string_view body, size_t chunkSize) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // A size of 0 would never advance the loop.
  chunkSize = std::max<size_t>(chunkSize, 1);
  for (size_t at = 0; at < body.size(); at += chunkSize) {
    const std::string_view chunk = body.substr(at, chunkSize);
    std::string size;
    for (size_t n = chunk.size(); n > 0; n /= 16) size.insert(size.begin(), kHex[n % 16]);
    out += size;
    out += at == 0 ? ";ext=1\r\n" : "\r\n";  // one chunk extension, which clients ignore
    out += chunk;
    out += "\r\n";
  }
  return out + "0\r\n\r\n";
}

bool expectsContinue(const http::request_parser<http::string_body>& parser) {
  return beast::iequals(parser.get()[http::field::expect], "100-continue");
}

// Writes the answer; returns whether the connection may serve another
// request.
template <typename Stream>
asio::awaitable<bool> writeAnswer(Stream& stream, Connection& connection, const Answer& answer,
                                  const Request& request) {
  for (const int status : answer.interim) {
    const std::string text = interimAnswer(status);
    auto [interimError, written] = co_await asio::async_write(stream, asio::buffer(text), nothrow);
    if (interimError) co_return false;
  }
  WireAnswer wire = toWire(answer, request);
  http::response_serializer<http::string_body> serializer(wire.response);
  boost::system::error_code ec;
  const bool plain = !answer.chunked && !answer.closeDelimited && !answer.stallAfter;
  // A HEAD answer ends after the header, which can still carry the length of the body left out.
  // For the answers that are not plain, the header goes out alone and the body is written below.
  if (request.method() == http::verb::head || !plain) {
    std::tie(ec, std::ignore) = co_await http::async_write_header(stream, serializer, nothrow);
  } else {
    std::tie(ec, std::ignore) = co_await http::async_write(stream, serializer, nothrow);
  }
  if (ec || request.method() == http::verb::head || plain) {
    co_return !ec && wire.response.keep_alive();
  }
  const std::string& body = wire.response.body();
  std::string first = answer.chunked ? chunkedBody(body, answer.chunkSize) : body;
  std::string rest;
  // stallAfter counts wire bytes, so for a chunked answer the size lines and line breaks count
  // too. At or beyond the end, rest stays empty and there is no pause.
  if (answer.stallAfter && *answer.stallAfter < first.size()) {
    rest = first.substr(*answer.stallAfter);
    first.resize(*answer.stallAfter);
  }
  std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(first), nothrow);
  if (!ec && !rest.empty()) {
    connection.timer.expires_after(answer.stallFor);
    co_await connection.timer.async_wait(nothrow);
    // The wait also ends early when the listener stops; the flag tells that from a finished pause.
    if (connection.stopping) co_return false;
    std::tie(ec, std::ignore) = co_await asio::async_write(stream, asio::buffer(rest), nothrow);
  }
  co_return !ec && wire.response.keep_alive();
}

// buffer lives across requests because a read can take in bytes of the next one; the parser is new
// each time because it handles a single message.
template <typename Stream>
asio::awaitable<void> exchange(Stream& stream, Connection& connection, const Responder& respond,
                               std::chrono::milliseconds keepAliveTimeout) {
  beast::flat_buffer buffer;
  for (bool answered = false;; answered = true) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    // The idle limit applies after the first answer, and just when no byte of the next request is
    // buffered yet. Closing the socket makes the pending header read fail, which ends the loop.
    if (answered && keepAliveTimeout.count() > 0 && buffer.size() == 0) {
      // Idle too long: close, as servers do after their keep-alive timeout.
      connection.timer.expires_after(keepAliveTimeout);
      connection.timer.async_wait([&connection](const boost::system::error_code& ec) {
        boost::system::error_code ignored;
        if (!ec) connection.socket.close(ignored);
      });
    }
    auto [headerError, headerBytes] =
        co_await http::async_read_header(stream, buffer, parser, nothrow);
    // Disarms the idle limit, which could otherwise close the socket while this request is being
    // answered.
    connection.timer.cancel();
    if (headerError) co_return;
    // A client that sent this header may hold back its body until the interim answer arrives, so
    // that goes out before the body is read.
    if (expectsContinue(parser)) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [continueError, continueBytes] =
          co_await asio::async_write(stream, asio::buffer(kContinue), nothrow);
      if (continueError) co_return;
    }
    auto [readError, bytes] = co_await http::async_read(stream, buffer, parser, nothrow);
    if (readError) co_return;
    Request request = parser.release();

    Answer answer = respond(recordOf(request, connection.number));
    if (answer.delay.count() > 0) {
      connection.timer.expires_after(answer.delay);
      co_await connection.timer.async_wait(nothrow);
    }
    // A dropped request has already gone through respond and its delay; the peer just gets no
    // answer bytes.
    if (connection.stopping || answer.drop) co_return;
    if (!co_await writeAnswer(stream, connection, answer, request)) co_return;
  }
}

}  // namespace

// Splits at semicolons and trims spaces. Pieces without an equals sign are skipped, and a value
// keeps later ones: "t=x=y" gives t the value "x=y".
void parseCookies(std::string_view header, std::map<std::string, std::string>& cookies) {
  while (!header.empty()) {
    size_t semicolon = header.find(';');
    std::string_view pair = header.substr(0, semicolon);
    header =
        semicolon == std::string_view::npos ? std::string_view() : header.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    while (!pair.empty() && pair.back() == ' ') pair.remove_suffix(1);
    size_t equals = pair.find('=');
    if (pair.empty() || equals == std::string_view::npos) continue;
    cookies.emplace(std::string(pair.substr(0, equals)), std::string(pair.substr(equals + 1)));
  }
}

asio::awaitable<void> serveHttp(Connection& connection, asio::ssl::context* tls,
                                TlsHandshakes& handshakes, const Responder& respond,
                                std::chrono::milliseconds keepAliveTimeout) {
  if (!tls) {
    co_await exchange(connection.socket, connection, respond, keepAliveTimeout);
  } else {
    // Wraps the socket by reference: connection still owns it, so closing connection.socket on a
    // stop also ends reads through TLS.
    asio::ssl::stream<asio::ip::tcp::socket&> stream(connection.socket, *tls);
    auto [handshakeError] =
        co_await stream.async_handshake(asio::ssl::stream_base::server, nothrow);
    if (handshakeError) co_return;
    auto& counter =
        SSL_session_reused(stream.native_handle()) == 1 ? handshakes.resumed : handshakes.full;
    // Connections on different threads share these counters; relaxed order is enough for a plain
    // count.
    counter.fetch_add(1, std::memory_order_relaxed);
    co_await exchange(stream, connection, respond, keepAliveTimeout);
  }
  // Tell the peer we are done before the connection's thread closes the socket.
  boost::system::error_code ignored;
  connection.socket.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace subdms::detail
