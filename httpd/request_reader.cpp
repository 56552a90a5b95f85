#include "httpd/request_reader.h"

namespace httpd {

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
  if (state_ == State::Head && buffer_.size() == 0 && !parser_.started()) return Step::Gone;
  refusal_ = parser_.cutShort();
  return Step::Refused;
}

}  // namespace httpd
