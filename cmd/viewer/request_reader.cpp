#include "cmd/viewer/request_reader.h"

#include <algorithm>

namespace viewer {

namespace {

// The buffer may hold a whole request head and a little more; beyond that
// the head is refused with 431.
constexpr size_t kMaxBuffered = kMaxHeaderBytes + (64u << 10);
// An idle connection keeps a buffer no larger than this.
constexpr size_t kIdleBufferBytes = 4096;

}  // namespace

RequestBuffer::RequestBuffer() : buffer_(kMaxBuffered) {}

boost::asio::mutable_buffer RequestBuffer::room() {
  const size_t wanted = std::clamp<size_t>(buffer_.size(), 512, 64u << 10);
  return buffer_.prepare(std::min(wanted, buffer_.max_size() - buffer_.size()));
}

void RequestBuffer::shrinkWhenIdle() {
  if (buffer_.capacity() > kIdleBufferBytes) buffer_.shrink_to_fit();
}

RequestReader::Step RequestReader::next() {
  switch (state_) {
    case State::Head:
      return readHead();
    case State::Continue:
      state_ = State::Body;
      return readBody();
    case State::Body:
      return readBody();
  }
  return Step::Refused;
}

RequestReader::Step RequestReader::readHead() {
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
  if (parser_.expectsContinue()) {
    state_ = State::Continue;
    return Step::SendContinue;
  }
  state_ = State::Body;
  return readBody();
}

RequestReader::Step RequestReader::readBody() {
  for (;;) {
    if (parser_.discarded() > kMaxDiscardedBody) {
      after_ = After::CloseLingering;
      return Step::Ready;
    }
    RequestParser::Progress progress = RequestParser::Progress::NeedMore;
    const size_t used = parser_.feed(buffer_.bytes(), progress);
    buffer_.consume(used);
    if (progress == RequestParser::Progress::Refused) return Step::Refused;
    if (progress == RequestParser::Progress::BodyDone) return Step::Ready;
    // What is buffered is not enough to go on (a chunk header cut in two).
    if (used == 0 || buffer_.size() == 0) return Step::NeedMore;
  }
}

RequestReader::Step RequestReader::ended() {
  if (state_ == State::Head && buffer_.size() == 0) return Step::Gone;
  refusal_ = parser_.cutShort();
  return Step::Refused;
}

}  // namespace viewer
