// The framing of a DMS answer: reads one HTTP/1.x answer from the bytes of a
// connection as they arrive. The status line and header fields are parsed
// (Beast's parser), interim 1xx answers skipped, and the body is framed by
// Content-Length, by chunked transfer coding or by the end of the
// connection. The body is held whole in memory, up to a limit: an answer
// whose Content-Length or chunk sizes announce more fails before the bytes
// are read, one that ends with its connection fails at the first byte past
// the limit. No I/O happens here: the connection feeds the bytes, which
// lets a fuzzer feed them too.
//
// A body of announced length is not copied through a parser buffer: the
// connection reads it straight into the space that bodySpace() hands out.
// put() stops at the end of the header, so that the caller can make room
// for the body before any of it is taken. A body of announced length may
// also take over memory that holds its first bytes already (adoptBody).
//
// The body's memory is asked for before it is made (gateBodyMemory): a body
// of announced length within the limit gets all of it at once, never grown
// and never copied; one of unknown size doubles as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/error.h"
#include "tarvik/body.h"

namespace tarvik {

class AnswerParser {
 public:
  enum class Framing {
    Header,      // the header is not complete yet
    None,        // no body: HEAD, 204, 304, or Content-Length 0
    Length,      // Content-Length
    Chunked,     // Transfer-Encoding: chunked
    UntilClose,  // neither: the body ends with the connection
  };

  // The header of an answer may be this long, 1xx answers each counted on
  // their own; a longer one fails.
  static constexpr uint32_t kHeaderLimit = 1 << 20;
  // The first space for a body of unknown size (chunked, or ended by the
  // connection), and for one of announced length without a limit; it
  // doubles from there.
  static constexpr size_t kFirstUnannouncedRegion = 64 << 10;

  static constexpr uint64_t kNoBodyLimit = UINT64_MAX;

  // headRequest: the answer is to a HEAD request and has no body whatever
  // its header says. bodyLimit: the most body bytes accepted; more fail
  // with failures::answerTooLarge (failures.h).
  explicit AnswerParser(bool headRequest = false, uint64_t bodyLimit = kNoBodyLimit);
  ~AnswerParser();
  AnswerParser(const AnswerParser&) = delete;
  AnswerParser& operator=(const AnswerParser&) = delete;

  // Parses bytes from the front of input and returns how many it took.
  // Bytes it did not take are part of a header line or chunk header that is
  // not complete yet (present them again with more behind them), the body
  // behind a header that has just been completed, or, once done(), bytes
  // that follow the answer. Errors: a malformed answer, a body past the
  // limit (then tooLarge()).
  base::Result<size_t> put(std::string_view input);

  // The connection ended. An answer that ends with its connection is done
  // now; for any other that is not done yet this is the error.
  base::Status putEnd();

  // Asked with the whole memory the body is about to hold (the bytes of its
  // storage, those in front of the body included) before that memory is
  // made or taken over; an error stops it and is the error of the put(),
  // bodySpace() or admitBodyMemory() that needed the memory. Without a gate
  // the memory is made unasked.
  using MemoryGate = std::function<base::Status(size_t bytes)>;
  void gateBodyMemory(MemoryGate gate) { gate_ = std::move(gate); }
  // Asks the gate for bytes of body memory without making any.
  base::Status admitBodyMemory(size_t bytes) const;

  // The body's free space for direct reads: valid while framing() is Length
  // or UntilClose and the body is not complete; empty otherwise. After
  // reading n bytes into it, call bodyWritten(n). Errors: the gate's.
  base::Result<std::span<char>> bodySpace();
  void bodyWritten(size_t n);

  // Makes storage the body's memory: the body begins at offset, its first
  // received bytes there already. Only for a Length answer of which no body
  // byte has been taken, with storage holding the whole body behind offset
  // (storage.size() - offset >= contentLength() >= received), and after
  // admitBodyMemory(storage.capacity()).
  void adoptBody(std::string storage, size_t offset, size_t received);

  bool headerDone() const { return framing_ != Framing::Header; }
  bool done() const { return done_; }
  Framing framing() const { return framing_; }

  // Valid once headerDone(): the final answer's status, its header fields
  // as sent (names may repeat; values without surrounding white space),
  // and whether the connection may carry another exchange afterwards
  // (HTTP/1.1 without "Connection: close", HTTP/1.0 with keep-alive, and a
  // body that does not end with the connection).
  int status() const { return status_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  std::vector<std::pair<std::string, std::string>> takeHeaders() { return std::move(headers_); }
  bool keepAlive() const;
  // Content-Length of a Length answer.
  uint64_t contentLength() const { return contentLength_; }

  // The body as it came (transfer coding removed, content coding kept);
  // complete once done().
  Body takeBody();

  // Body bytes received so far.
  size_t bodyReceived() const { return filled_; }
  // The memory the body holds so far, received or not: its storage's
  // capacity (an adopted storage counted whole); 0 before it has any.
  size_t bodyMemory() const { return body_.empty() ? 0 : body_.capacity(); }
  // The answer failed for its size.
  bool tooLarge() const { return tooLarge_; }

 private:
  class HeaderParser;  // Beast's parser with our callbacks

  base::Result<size_t> putHeader(std::string_view input);
  void startBody();
  base::Status appendBody(std::string_view bytes);
  // appendBody for Beast's body callbacks: the bytes taken, or 0 with ec set
  // when the gate refused the memory (then gateError_).
  size_t takeFromBeast(std::string_view bytes, boost::system::error_code& ec);
  // Makes room in the body's memory for at least one more byte: all of an
  // announced body within the limit, else twice the memory (gated).
  base::Status growBodyRegion();

  base::Error tooLargeError();

  bool headRequest_;
  uint64_t bodyLimit_;
  bool tooLarge_ = false;
  std::unique_ptr<HeaderParser> parser_;
  Framing framing_ = Framing::Header;
  bool done_ = false;
  int status_ = 0;
  std::vector<std::pair<std::string, std::string>> headers_;
  uint64_t contentLength_ = 0;
  // body_ may hold more bytes than arrived: its size is the space made for
  // the body, filled_ the bytes that came from bodyStart_ on (bytes in
  // front of it are those of an adopted storage's header).
  std::string body_;
  size_t bodyStart_ = 0;
  size_t filled_ = 0;
  uint64_t chunkLeft_ = 0;  // bytes of the current chunk still to come
  MemoryGate gate_;
  // An error of the gate met inside Beast's body callback, which can only
  // stop the parse; put() returns it.
  std::optional<base::Error> gateError_;
  friend class HeaderParser;
};

}  // namespace tarvik
