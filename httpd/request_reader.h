// Reading one browser request from any byte source, apart from any socket:
// the bytes a connection has received and not yet used (RequestBuffer), and
// the steps from those bytes to a request (RequestReader): the head, the
// point where the client waits for "100 Continue", the body read and
// dropped up to a limit, and the refusals, including a request cut short by
// the end of its source. The connection feeds it from its socket, the fuzz
// target and the tests from memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "httpd/answer_framing.h"
#include "httpd/request_parser.h"

namespace httpd {

// The bytes of one connection that no request has used yet. It holds at most
// a whole request head and a little more; a pipelined next request waits
// here while the one before it is answered.
class RequestBuffer {
 public:
  RequestBuffer() : buffer_(kMaxBuffered) {}

  // Where the next bytes go: 512 bytes (a request head fits), more as a
  // long head grows; empty once the buffer is full.
  boost::asio::mutable_buffer room() {
    const size_t wanted = std::clamp<size_t>(buffer_.size(), 512, 64u << 10);
    return buffer_.prepare(std::min(wanted, buffer_.max_size() - buffer_.size()));
  }
  // n bytes were written into room().
  void arrived(size_t n) { buffer_.commit(n); }

  std::string_view bytes() const {
    return {static_cast<const char*>(buffer_.data().data()), buffer_.size()};
  }
  size_t size() const { return buffer_.size(); }
  bool full() const { return buffer_.size() >= buffer_.max_size(); }
  void consume(size_t n) { buffer_.consume(n); }

  // Gives back memory a long request needed, for a connection that waits
  // for its next request with a small buffer.
  void shrinkWhenIdle() {
    if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
  }

 private:
  // The buffer holds a whole request head and a little more; beyond that
  // the head is refused with 431.
  static constexpr size_t kMaxBuffered = kMaxHeaderBytes + (64u << 10);
  // An idle connection keeps a buffer no larger than this.
  static constexpr size_t kIdleBufferBytes = 4096;

  boost::beast::flat_buffer buffer_;
};

// One request read from a RequestBuffer. Call next() and do what it asks
// until it says Ready or Refused; bytes after the request (a pipelined next
// one) stay in the buffer.
class RequestReader {
 public:
  enum class Step {
    NeedMore,      // write into room(), then arrived(n); or ended() if the source ended
    SendContinue,  // the client waits for "100 Continue" before it sends the body
    Ready,         // request() is complete and its body dropped: answer it as after() says
    Refused,       // no request to hand on: answer refusal() and close
    Gone,          // the source ended before a request began: close without an answer
  };

  explicit RequestReader(RequestBuffer& buffer) : buffer_(buffer) {}

  // What the buffered bytes come to. After SendContinue, the next call
  // goes on with the body.
  Step next() { return state_ == State::Head ? readHead() : readBody(); }

  boost::asio::mutable_buffer room() { return buffer_.room(); }
  void arrived(size_t n) { buffer_.arrived(n); }
  // The source ended: Refused for a request cut short (any byte of it had
  // arrived), else Gone.
  Step ended();

  // Whether the head has been read and the body is being read.
  bool inBody() const { return state_ != State::Head; }

  // After Refused.
  const Refusal& refusal() const { return refusal_ ? *refusal_ : parser_.refusal(); }
  // After Ready.
  Request& request() { return parser_.request(); }
  int version() const { return parser_.version(); }
  bool isHead() const { return parser_.isHead(); }
  // How the connection goes on after the answer, as far as the request
  // decides it: a body beyond the discard limit is not waited for, and the
  // connection closes lingering so that the rest of it does not reset the
  // answer.
  After after() const { return after_; }

 private:
  enum class State { Head, Body };

  Step readHead();
  Step readBody();

  RequestBuffer& buffer_;
  RequestParser parser_;
  State state_ = State::Head;
  After after_ = After::Close;
  std::optional<Refusal> refusal_;  // the reader's own refusals, before the parser's
};

// In the header: the one step of most requests, inlined where the connection
// takes it.
inline RequestReader::Step RequestReader::readHead() {
  RequestParser::Progress progress = RequestParser::Progress::NeedMore;
  buffer_.consume(parser_.feed(buffer_.bytes(), progress));
  if (progress == RequestParser::Progress::Refused) return Step::Refused;
  if (progress == RequestParser::Progress::NeedMore) {
    if (!buffer_.full()) return Step::NeedMore;
    refusal_ = Refusal{431, "431 Request Header Fields Too Large"};
    return Step::Refused;
  }
  after_ = parser_.keepAlive() ? After::KeepOpen : After::Close;
  if (parser_.bodyDone()) return Step::Ready;
  state_ = State::Body;
  return parser_.expectsContinue() ? Step::SendContinue : readBody();
}

}  // namespace httpd
