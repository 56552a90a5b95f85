// Reads one DMS answer from any source of bytes: decides where the next
// bytes go (straight into the body's own memory, or into the read buffer
// behind what it holds) and feeds the parser (answer_parser.h) what has
// arrived. No I/O happens here. The exchange drives it from a connection,
// the tests and the fuzz target from memory (feedFromMemory), so all of
// them run the same feeding.
//
// Reading stops once at the end of the header, so that the caller can look
// at the header and make room for the body before any of it is taken.
//
// A body of announced length whose first bytes arrived with the header is
// not copied out of the buffer when the buffer's storage can hold all of it
// and is not much larger than the answer: the body takes the storage over
// (the header in front of it), its rest is read straight behind, and the
// buffer starts a new storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "tarvik/answer_parser.h"
#include "tarvik/read_buffer.h"

namespace tarvik {

class AnswerReader {
 public:
  // buffer: where the source's bytes go unless they go to the body; it may
  // hold bytes already (those are the answer's first). headRequest and
  // bodyLimit: see AnswerParser.
  AnswerReader(ReadBuffer& buffer, bool headRequest, uint64_t bodyLimit);

  AnswerParser& parser() { return parser_; }
  bool headerDone() const { return parser_.headerDone(); }
  bool done() const { return parser_.done(); }

  // The memory the body will hold once it starts, known when the header is
  // done: all of an announced body (the buffer's whole storage when the
  // body will take it over), the first region of one of unknown size, 0
  // when there is no body. A caller that admits this much before the body
  // starts is asked for no more by an announced body.
  size_t firstBodyMemory() const;

  // Where the next bytes are read to: the body's free space when nothing is
  // buffered and the body has space of its own (then tookDirect), else
  // empty: the next bytes go into the buffer's free space (then
  // takeBuffered). May make the body's memory (AnswerParser::bodyMemory),
  // asking the parser's gate, whose error it returns.
  base::Result<std::span<char>> directSpace();
  // n bytes were read into directSpace().
  void tookDirect(size_t n);

  // Parses what the buffer holds as far as it goes: to the end of the
  // header while that is not done, else through the body, the body
  // adopting the buffer's storage when it can. Errors: a malformed answer,
  // or one past the body limit.
  base::Status takeBuffered();

  // The source ended: an answer framed by the end is done now; any other
  // that is not done fails, one of which not a byte came with "Verbindung
  // ohne Antwort geschlossen".
  base::Status ended();

  // Not a byte of the answer has come so far.
  bool nothingReceived() const { return !anyBytes_ && buffer_.buffered().empty(); }
  // The answer's bytes taken so far, header and body.
  size_t bytesTaken() const { return headerBytes_ + parser_.bodyReceived(); }
  // The body took the buffer's storage over.
  bool adopted() const { return adopted_; }

 private:
  // Whether the buffer's storage holds the whole body behind the header,
  // nothing past it, and not much more; only before the body has started.
  bool storageFitsBody() const;
  // Hands the buffer's storage to the body when it fits, after the gate
  // admitted its whole capacity.
  base::Status adoptIfFitting();

  ReadBuffer& buffer_;
  AnswerParser parser_;
  size_t headerBytes_ = 0;
  bool anyBytes_ = false;
  bool adopted_ = false;
};

// Feeds wire to reader in pieces of at most piece bytes, the way a
// connection reads them, through buffer (the reader's). connectionEnds: the
// source ends after the last byte; otherwise an answer not finished by then
// fails with "incomplete". Returns the bytes behind the answer.
base::Result<size_t> feedFromMemory(AnswerReader& reader, ReadBuffer& buffer, std::string_view wire,
                                    size_t piece, bool connectionEnds);

}  // namespace tarvik
