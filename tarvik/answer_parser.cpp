#include "tarvik/answer_parser.h"

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>

#include "base/byte_storage.h"
#include "tarvik/answer_budget.h"
#include "tarvik/failures.h"

namespace tarvik {

namespace http = boost::beast::http;

namespace {

base::Error malformed(const boost::system::error_code& ec) {
  return failures::malformedAnswer(ec);
}

}  // namespace

class AnswerParser::HeaderParser final : public http::basic_parser<false> {
 public:
  explicit HeaderParser(AnswerParser& owner) : owner_(owner) {
    header_limit(kHeaderLimit);
    if (owner.bodyLimit_ == kNoBodyLimit) {
      body_limit(boost::none);
    } else {
      body_limit(owner.bodyLimit_);
    }
    if (owner.headRequest_) skip(true);
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code& ec) override {
    ec = http::error::bad_version;  // a response parser never sees a request line
  }
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::beast::error_code&) override {
    owner_.status_ = code;
    owner_.headers_.clear();
    // Room for a typical answer's fields at once, rather than growing by doubling.
    owner_.headers_.reserve(12);
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    owner_.headers_.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override {
    return owner_.takeFromBeast(body, ec);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                                 boost::beast::error_code& ec) override {
    const size_t taken = owner_.takeFromBeast(body, ec);
    owner_.chunkLeft_ = remain - taken;
    return taken;
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  AnswerParser& owner_;
};

AnswerParser::AnswerParser(bool headRequest, uint64_t bodyLimit)
    : headRequest_(headRequest),
      bodyLimit_(bodyLimit),
      parser_(std::make_unique<HeaderParser>(*this)) {}

AnswerParser::~AnswerParser() = default;

base::Result<size_t> AnswerParser::put(std::string_view input) {
  if (done_) return 0;
  switch (framing_) {
    case Framing::Header:
      return putHeader(input);
    case Framing::Length: {
      const size_t take =
          static_cast<size_t>(std::min<uint64_t>(input.size(), contentLength_ - filled_));
      if (auto appended = appendBody(input.substr(0, take)); !appended) {
        return base::fail(std::move(appended.error()));
      }
      if (filled_ == contentLength_) done_ = true;
      return take;
    }
    case Framing::Chunked: {
      size_t total = 0;
      while (!done_ && total < input.size()) {
        // Beast 1.81 asserts (in builds with assertions) that a last chunk
        // it has seen part of comes back at least 5 bytes long. Between
        // chunks no body ends in fewer ("0\r\n\r\n"), so waiting for 5
        // bytes there costs nothing.
        if (chunkLeft_ == 0 && input.size() - total < 5) break;
        boost::beast::error_code ec;
        const size_t n =
            parser_->put(boost::asio::const_buffer(input.data() + total, input.size() - total), ec);
        total += n;
        if (gateError_) return base::fail(*std::exchange(gateError_, std::nullopt));
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) return base::fail(tooLargeError());
        if (ec) return base::fail(malformed(ec));
        if (parser_->is_done()) done_ = true;
        if (n == 0) break;
      }
      return total;
    }
    case Framing::UntilClose:
      if (input.size() > bodyLimit_ - filled_) return base::fail(tooLargeError());
      if (auto appended = appendBody(input); !appended) {
        return base::fail(std::move(appended.error()));
      }
      return input.size();
    case Framing::None:
      break;
  }
  return 0;
}

base::Result<size_t> AnswerParser::putHeader(std::string_view input) {
  size_t total = 0;
  for (;;) {
    boost::beast::error_code ec;
    const size_t n =
        parser_->put(boost::asio::const_buffer(input.data() + total, input.size() - total), ec);
    total += n;
    if (ec == http::error::need_more) return total;
    if (ec == http::error::body_limit) return base::fail(tooLargeError());
    if (ec) return base::fail(malformed(ec));
    if (status_ >= 100 && status_ <= 199) {
      // An interim answer: the real one follows.
      parser_ = std::make_unique<HeaderParser>(*this);
      status_ = 0;
      headers_.clear();
      if (total == input.size()) return total;
      continue;
    }
    break;
  }
  startBody();
  return total;
}

void AnswerParser::startBody() {
  if (parser_->is_done()) {
    framing_ = Framing::None;
    done_ = true;
  } else if (parser_->chunked()) {
    framing_ = Framing::Chunked;
    parser_->eager(true);
  } else if (const auto length = parser_->content_length()) {
    framing_ = Framing::Length;
    contentLength_ = *length;
  } else {
    framing_ = Framing::UntilClose;
  }
}

base::Status AnswerParser::putEnd() {
  if (done_) return {};
  if (framing_ == Framing::UntilClose) {
    done_ = true;
    return {};
  }
  if (framing_ == Framing::Header) {
    return base::fail(failures::endedInHeader());
  }
  if (framing_ == Framing::Length) {
    return base::fail(failures::endedInBody(filled_, contentLength_));
  }
  return base::fail(failures::endedInChunks(filled_));
}

base::Result<std::span<char>> AnswerParser::bodySpace() {
  if (done_ || (framing_ != Framing::Length && framing_ != Framing::UntilClose)) {
    return std::span<char>();
  }
  // A body that ends with its connection gets no space past the limit:
  // the byte beyond it comes through put(), which refuses it.
  if (filled_ >= bodyLimit_) return std::span<char>();
  if (body_.size() - bodyStart_ == filled_) {
    if (auto grown = growBodyRegion(); !grown) return base::fail(std::move(grown.error()));
  }
  uint64_t end = std::min<uint64_t>(body_.size() - bodyStart_, bodyLimit_);
  if (framing_ == Framing::Length) end = std::min<uint64_t>(end, contentLength_);
  return std::span<char>(body_.data() + bodyStart_ + filled_, static_cast<size_t>(end) - filled_);
}

base::Status AnswerParser::admitBodyMemory(size_t bytes) const {
  if (!gate_) return {};
  return gate_(bytes);
}

void AnswerParser::bodyWritten(size_t n) {
  filled_ += n;
  if (framing_ == Framing::Length && filled_ == contentLength_) done_ = true;
}

void AnswerParser::adoptBody(std::string storage, size_t offset, size_t received) {
  body_ = std::move(storage);
  bodyStart_ = offset;
  bodyWritten(received);
}

base::Status AnswerParser::appendBody(std::string_view bytes) {
  while (body_.size() - bodyStart_ - filled_ < bytes.size()) {
    if (auto grown = growBodyRegion(); !grown) return grown;
  }
  if (!bytes.empty()) std::memcpy(body_.data() + bodyStart_ + filled_, bytes.data(), bytes.size());
  filled_ += bytes.size();
  return {};
}

size_t AnswerParser::takeFromBeast(std::string_view bytes, boost::system::error_code& ec) {
  if (auto appended = appendBody(bytes); !appended) {
    gateError_ = std::move(appended.error());
    // Any error stops Beast; put() returns the gate's.
    ec = http::error::body_limit;
    return 0;
  }
  return bytes.size();
}

base::Status AnswerParser::growBodyRegion() {
  const size_t region = body_.size() - bodyStart_;
  size_t want = region == 0 ? kFirstUnannouncedRegion : region * 2;
  if (framing_ == Framing::Length) {
    // Within a limit an announced body gets all of its memory at once: its
    // room was taken with its header, and it is never copied on the way.
    // Without one it grows as it arrives, so that a large announcement
    // alone makes no memory.
    if (bodyLimit_ != kNoBodyLimit) want = static_cast<size_t>(contentLength_);
    want = static_cast<size_t>(std::min<uint64_t>(want, contentLength_));
  }
  want = std::max(want, filled_ + 1) + bodyStart_;
  if (auto admitted = admitBodyMemory(want); !admitted) return admitted;
  // Uninitialised on purpose: every byte is written by the body's reads
  // before anyone looks at it. Memory of exactly want bytes, so that what
  // the gate admitted is what the body holds.
  base::regrowUninitialized(body_, want, bodyStart_ + filled_);
  return {};
}

base::Error AnswerParser::tooLargeError() {
  tooLarge_ = true;
  return failures::answerTooLarge(bodyLimit_);
}

bool AnswerParser::keepAlive() const {
  return headerDone() && framing_ != Framing::UntilClose && parser_->keep_alive();
}

Body AnswerParser::takeBody() {
  body_.resize(bodyStart_ + filled_);
  return Body(std::move(body_), std::exchange(bodyStart_, 0));
}

}  // namespace tarvik
