// Reading one HTTP/1.x request from the bytes of a connection, apart from
// any socket: the request head (request line, Host count, expectation,
// framing), the checks the server makes before a handler sees the request,
// and the body, which is counted and dropped. Field values are never
// stored, so a long field costs nothing beyond the header limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "httpd/message.h"

namespace httpd {

// The server's own limits, in one place.
inline constexpr size_t kMaxHeaderBytes = (1u << 20) + 4096;  // request line and fields; 431 beyond
inline constexpr size_t kMaxDiscardedBody =
    256u << 10;  // request body read and dropped; beyond, the connection closes after the answer

// An answer the server gives itself instead of running a handler; the
// connection closes after it.
struct Refusal {
  int status = 400;
  std::string body;
};

// The request as handlers see it, from method and target (origin form
// "/path?query", absolute form "http://host/path?query", or "*"); nullopt
// when the target is no usable request URI.
std::optional<Request> makeRequest(std::string_view method, std::string_view target);

class RequestParser : private boost::beast::http::basic_parser<true> {
 public:
  RequestParser();

  // What feeding bytes has come to.
  enum class Progress {
    NeedMore,  // the head (or, after HeadDone, the body) is not complete yet
    HeadDone,  // the head is complete and acceptable: request() is ready
    BodyDone,  // the body has been read to its end
    Refused,   // no request to hand on: answer refusal() and close
  };

  // Feeds the bytes the connection has received so far and not yet used;
  // returns how many of them were used. First the head: call again with
  // more bytes while NeedMore, until HeadDone or Refused. Then, unless
  // bodyDone(), the body the same way until BodyDone or Refused. Bytes
  // after the request (a pipelined next one) are left unused.
  size_t feed(std::string_view bytes, Progress& progress);

  // Whether any byte of the request has been fed; the parser may have used
  // the request line before the rest of the head arrived.
  bool started() const { return got_some(); }
  // The connection ended after some bytes of the head: a cut request.
  Refusal cutShort() const;

  // After Refused: the server's answer. A head that is not HTTP gets 400, one
  // beyond the header limit 431, and so do requests that must not reach a
  // handler: Host missing or repeated (HTTP/1.1), a transfer coding the server
  // cannot frame (501) or any in HTTP/1.0 (400), an unknown expectation (417),
  // an unusable target (400).
  const Refusal& refusal() const { return *refusal_; }

  // After HeadDone: the request for the handler.
  const Request& request() const { return request_; }
  Request& request() { return request_; }

  int version() const { return version_; }
  bool isHead() const { return method_ == boost::beast::http::verb::head; }
  bool keepAlive() const { return keep_alive(); }
  // The client waits for "100 Continue" before it sends the body.
  bool expectsContinue() const { return expectContinue_; }
  bool bodyDone() const { return is_done(); }
  // Body bytes read and dropped so far.
  uint64_t discarded() const { return discarded_; }

 private:
  void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code& ec) override;
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view,
                     boost::beast::string_view value, boost::beast::error_code&) override;
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::beast::error_code&) override;
  void on_finish_impl(boost::beast::error_code&) override {}

  boost::beast::http::verb method_ = boost::beast::http::verb::unknown;
  std::string methodText_;
  std::string target_;
  int version_ = 11;
  size_t hostCount_ = 0;
  std::optional<std::string> expect_;
  bool transferEncoding_ = false;
  bool expectContinue_ = false;
  uint64_t discarded_ = 0;
  Request request_;
  std::optional<Refusal> refusal_;
};

}  // namespace httpd
