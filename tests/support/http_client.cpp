/*
 * Builds a request as text, sends it over a RawConnection and parses the answer with Beast's
 * incremental parser. httpGet goes through httpRequest, which connects, formats, sends and then
 * hands the connection to readResponse. A failure at any of these steps comes back as text in
 * error, with status still 0. The connection's buffer is the only state carried between calls of
 * readResponse, so pipelined answers must be read one call each, in the order they arrive.
 */
#include "tests/support/http_client.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace testsupport {

namespace http = boost::beast::http;

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (boost::beast::iequals(n, name)) return v;
  }
  return {};
}

size_t HttpResponse::count(std::string_view name) const {
  size_t n = 0;
  for (const auto& field : headers) n += boost::beast::iequals(field.first, name) ? 1 : 0;
  return n;
}

HttpResponse readResponse(RawConnection& conn, bool headRequest,
                          std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  HttpResponse out;
  http::response_parser<http::string_body> parser;
  // Beast otherwise fails with an error once a body or header passes its default limit.
  parser.body_limit(boost::none);
  parser.header_limit(8u << 20);
  // Lets one put run on from the header into the body instead of stopping after the header.
  parser.eager(true);
  // A HEAD answer may say Content-Length: 5 and send no body; without skip the parser would wait
  // for those five bytes.
  if (headRequest) parser.skip(true);
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    std::string& buffered = conn.buffered();
    if (!buffered.empty()) {
      size_t used = parser.put(boost::asio::buffer(buffered), ec);
      buffered.erase(0, used);
      // Not a failure: the parser needs more input to go on. The bytes it did not use stay in
      // buffered and are offered again once readSome has appended more.
      if (ec == http::error::need_more) {
        ec = {};
      } else if (ec) {
        out.error = "parse: " + ec.message();
        return out;
      }
      if (parser.is_done()) break;
      // Something was used and something is left, so parse again before waiting on the socket.
      // With used at 0 only new bytes can help.
      if (used > 0 && !buffered.empty()) continue;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      out.error = "timeout";
      return out;
    }
    if (!conn.readSome(left)) {
      // Nothing came but the peer is still there, so go round again; the deadline check above ends
      // the loop.
      if (!conn.peerClosed()) continue;
      // Beast takes an end of stream before the first byte as a complete
      // empty answer; for a test that is no answer at all.
      if (!parser.got_some()) {
        out.error = "connection closed without an answer";
        return out;
      }
      // An answer with neither a length nor chunking ends when the connection closes, and put_eof
      // completes it. With Content-Length: 10 and only 4 body bytes received, it reports an error
      // instead.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) {
        out.error = "connection closed before the answer was complete";
        return out;
      }
    }
  }
  auto& msg = parser.get();
  out.status = static_cast<int>(msg.result_int());
  // Beast codes the version as major times ten plus minor, so 11 is HTTP/1.1.
  out.version = msg.version() == 11 ? "HTTP/1.1" : "HTTP/1.0";
  for (const auto& field : msg) {
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  out.body = std::move(msg.body());
  return out;
}

std::string formatRequest(std::string_view method, std::string_view target, const Headers& headers,
                          std::string_view body) {
  std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool haveHost = false;
  for (const auto& [name, value] : headers) {
    haveHost = haveHost || boost::beast::iequals(name, "Host");
    out += name + ": " + value + "\r\n";
  }
  if (!haveHost) out += "Host: 127.0.0.1\r\n";
  if (!body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

HttpResponse httpRequest(uint16_t port, std::string_view method, std::string_view target,
                         const Headers& headers, std::string_view body) {
  RawConnection conn(port);
  HttpResponse out;
  if (!conn.connected()) {
    out.error = "connect failed";
    return out;
  }
  if (!conn.send(formatRequest(method, target, headers, body))) {
    out.error = "send failed";
    return out;
  }
  return readResponse(conn, method == "HEAD");
}

HttpResponse httpGet(uint16_t port, std::string_view target, const Headers& headers) {
  return httpRequest(port, "GET", target, headers);
}

}  // namespace testsupport
