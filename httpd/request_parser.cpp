/*
 * Turns the raw bytes of one HTTP/1.x request into a Request or a Refusal. feed() pushes bytes
 * into Beast's parser, which calls the on_*_impl hooks to record method, target, version and the
 * few header facts needed later. Once the head is complete, feed() judges those facts and has
 * makeRequest() split and decode the target. Later calls only move through the body, whose bytes
 * are counted and dropped.
 */
#include "httpd/request_parser.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "base/query.h"

namespace httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Length of a URI scheme followed by ":" at the start of s, or 0.
size_t schemeLength(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (letter) continue;
    if (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) continue;
    return c == ':' && i > 0 ? i : 0;
  }
  return 0;
}

Refusal badRequest(std::string body = "400 Bad Request") {
  return {400, std::move(body)};
}

}  // namespace

std::optional<Request> makeRequest(std::string_view method, std::string_view target) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  // "*" has neither a leading slash nor a scheme, so the checks below would turn it down.
  if (target == "*") {
    r.path.assign(1, '*');
    return r;
  }
  std::string_view rest = target;
  if (!rest.starts_with('/')) {
    size_t scheme = schemeLength(rest);
    if (scheme == 0) return std::nullopt;
    rest.remove_prefix(scheme + 1);
    if (rest.starts_with("//")) {
      size_t pathStart = rest.find_first_of("/?", 2);
      rest.remove_prefix(pathStart == std::string_view::npos ? rest.size() : pathStart);
    } else if (!rest.starts_with('/')) {
      // The "host:port" target of a CONNECT ends here too: "h:443" reads as scheme "h" followed by
      // "443".
      return std::nullopt;
    }
  }
  std::string_view rawPath = rest;
  // Cut off the query before decoding, so that an encoded "%3F" stays part of the path.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    rawPath = rest.substr(0, q);
    r.rawQuery = std::string(rest.substr(q + 1));
  }
  std::optional<std::string> path = base::percentDecode(rawPath, base::Plus::Literal);
  if (!path) return std::nullopt;
  r.path = std::move(*path);
  return r;
}

RequestParser::RequestParser() {
  header_limit(static_cast<std::uint32_t>(kMaxHeaderBytes));
  body_limit(boost::none);  // counted in discarded() instead
}

size_t RequestParser::feed(std::string_view bytes, Progress& progress) {
  // Taken before put(), which may itself complete the head and change the answer.
  const bool inHead = !is_header_done();
  beast::error_code ec;
  size_t used = put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec);
  if (ec == http::error::need_more) {
    progress = Progress::NeedMore;
    // Even now some bytes may have been used, such as the request line; the caller must drop
    // exactly that many before feeding again.
    return used;
  }
  if (ec) {
    refusal_ = ec == http::error::header_limit ? Refusal{431, "431 Request Header Fields Too Large"}
                                               : badRequest();
    progress = Progress::Refused;
    return used;
  }
  if (!inHead) {
    progress = is_done() ? Progress::BodyDone : Progress::NeedMore;
    return used;
  }

  // The head is complete: what the server answers itself.
  if (version_ >= 11 && method_ != http::verb::connect) {
    // From here on the first refusal stands, as each later check runs only while none is set.
    if (hostCount_ == 0) refusal_ = badRequest("400 Bad Request: missing required Host header");
    if (hostCount_ > 1) refusal_ = badRequest("400 Bad Request: too many Host headers");
  }
  // The parser takes a body framed by anything but chunked for no body at
  // all, and HTTP/1.0 has no transfer codings: either way the body's bytes
  // would be read as the next request, where a proxy in front sees a body.
  if (!refusal_ && transferEncoding_) {
    if (version_ < 11) {
      refusal_ = badRequest();
    } else if (!chunked()) {
      refusal_ = Refusal{501, "Unsupported transfer encoding"};
    }
  }
  if (!refusal_) {
    if (std::optional<Request> request = makeRequest(methodText_, target_)) {
      request_ = std::move(*request);
    } else {
      refusal_ = badRequest();
    }
  }
  if (!refusal_ && expect_ && !expect_->empty()) {
    if (beast::iequals(*expect_, "100-continue")) {
      // An HTTP/1.0 client, or a request without a body, is not waiting for an interim answer, so
      // the expectation is passed over.
      expectContinue_ = version_ >= 11 && !is_done();
    } else {
      refusal_ = Refusal{417, "417 Expectation Failed"};
    }
  }
  progress = refusal_ ? Progress::Refused : Progress::HeadDone;
  return used;
}

Refusal RequestParser::cutShort() const {
  // Returned, not stored in refusal_: RequestReader::ended() keeps it as its own refusal.
  return badRequest();
}

void RequestParser::on_request_impl(http::verb method, beast::string_view methodText,
                                    beast::string_view target, int version, beast::error_code&) {
  method_ = method;
  // Copied because the views point into the caller's buffer, which may be consumed before the head
  // is complete.
  methodText_ = std::string(methodText);
  target_ = std::string(target);
  version_ = version;
}

void RequestParser::on_response_impl(int, beast::string_view, int, beast::error_code& ec) {
  ec = http::error::bad_method;  // never called for requests
}

void RequestParser::on_field_impl(http::field name, beast::string_view, beast::string_view value,
                                  beast::error_code&) {
  if (name == http::field::host) ++hostCount_;
  if (name == http::field::expect && !expect_) expect_ = std::string(value);
  // Only the presence is noted; feed() asks chunked() about the coding once all fields are in.
  if (name == http::field::transfer_encoding) transferEncoding_ = true;
}

size_t RequestParser::on_body_impl(beast::string_view body, beast::error_code&) {
  discarded_ += body.size();
  // Claiming the full size tells Beast that nothing of this piece needs to be offered again.
  return body.size();
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                         beast::error_code&) {
  // Counts chunk data only, not the chunk headers; RequestReader::readBody() holds this sum
  // against kMaxDiscardedBody.
  discarded_ += body.size();
  return body.size();
}

}  // namespace httpd
