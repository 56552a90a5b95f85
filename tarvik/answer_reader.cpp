/*
 * Steers each batch of an answer's bytes either straight into the body's memory or through the
 * read buffer, and keeps the two paths in order. A caller repeats one round until done: ask
 * directSpace, then read there and report with tookDirect, or, when it is empty, read into the
 * buffer and call takeBuffered. Both paths try adoptIfFitting first, since the storage can change
 * hands only before the body's first byte is taken. When the source runs dry, ended settles the
 * outcome.
 */
#include "tarvik/answer_reader.h"

#include <algorithm>
#include <cstring>

#include "tarvik/failures.h"

namespace tarvik {

AnswerReader::AnswerReader(ReadBuffer& buffer, bool headRequest, uint64_t bodyLimit)
    : buffer_(buffer), parser_(headRequest, bodyLimit) {}

// Meant for the pause between header and body: once the body has begun, storageFitsBody is false
// and an announced body reports its plain length again.
size_t AnswerReader::firstBodyMemory() const {
  switch (parser_.framing()) {
    case AnswerParser::Framing::Length:
      return storageFitsBody() ? buffer_.capacity() : parser_.contentLength();
    case AnswerParser::Framing::Chunked:
    case AnswerParser::Framing::UntilClose:
      return AnswerParser::kFirstUnannouncedRegion;
    case AnswerParser::Framing::Header:
    case AnswerParser::Framing::None:
      break;
  }
  return 0;
}

base::Result<std::span<char>> AnswerReader::directSpace() {
  // Buffered bytes come earlier in the answer, so they must reach the parser before anything is
  // read past them.
  if (!buffer_.buffered().empty() || !parser_.headerDone()) return std::span<char>();
  if (!parser_.done()) {
    if (auto adopted = adoptIfFitting(); !adopted) return base::fail(std::move(adopted.error()));
  }
  return parser_.bodySpace();
}

void AnswerReader::tookDirect(size_t n) {
  if (n > 0) anyBytes_ = true;
  parser_.bodyWritten(n);
}

bool AnswerReader::storageFitsBody() const {
  // A storage up to this much larger than the answer may become the body's:
  // more would hold memory that the body does not use.
  constexpr size_t kSlack = 4 << 10;
  if (parser_.framing() != AnswerParser::Framing::Length || parser_.done() ||
      parser_.bodyReceived() > 0 || parser_.bodyMemory() > 0 || buffer_.capacity() == 0) {
    return false;
  }
  const uint64_t bodyBytes = parser_.contentLength();
  // The consumed header still occupies the front of the storage, so only the part from the first
  // unread byte on can hold the body.
  const size_t room = buffer_.capacity() - buffer_.bufferedAt();
  const size_t buffered = buffer_.buffered().size();
  // Bytes behind the body (another answer) stay in the buffer.
  if (buffered > bodyBytes || room < bodyBytes) return false;
  // With a 200-byte header and a 10000-byte body the limit is 10200 + 2550 + 4096 = 16846: a
  // 16384-byte storage passes, a 32768-byte one does not.
  const uint64_t answerBytes = headerBytes_ + bodyBytes;
  return buffer_.capacity() <= answerBytes + answerBytes / 4 + kSlack;
}

base::Status AnswerReader::adoptIfFitting() {
  if (!storageFitsBody()) return {};
  if (auto admitted = parser_.admitBodyMemory(buffer_.capacity()); !admitted) return admitted;
  // Both values are read before takeStorage, which gives away the storage they describe.
  const size_t offset = buffer_.bufferedAt();
  const size_t buffered = buffer_.buffered().size();
  parser_.adoptBody(buffer_.takeStorage(), offset, buffered);
  if (buffered > 0) anyBytes_ = true;
  adopted_ = true;
  return {};
}

base::Status AnswerReader::takeBuffered() {
  if (parser_.headerDone() && !parser_.done()) {
    if (auto adopted = adoptIfFitting(); !adopted) return adopted;
  }
  while (!parser_.done() && !buffer_.buffered().empty()) {
    anyBytes_ = true;
    // Noted before put, which may finish the header and so change the answer.
    const bool inHeader = !parser_.headerDone();
    auto used = parser_.put(buffer_.buffered());
    if (!used) return base::fail(std::move(used.error()));
    buffer_.consume(*used);
    if (inHeader) headerBytes_ += *used;
    // Stopped at the end of the header, or at a line not complete yet.
    if (*used == 0 || (inHeader && parser_.headerDone())) break;
  }
  return {};
}

base::Status AnswerReader::ended() {
  if (nothingReceived()) return base::fail(failures::closedWithoutAnswer());
  return parser_.putEnd();
}

// piece must be at least 1, or the loop makes no progress.
base::Result<size_t> feedFromMemory(AnswerReader& reader, ReadBuffer& buffer, std::string_view wire,
                                    size_t piece, bool connectionEnds) {
  size_t at = 0;
  while (!reader.done()) {
    const size_t left = wire.size() - at;
    auto directSpace = reader.directSpace();
    if (!directSpace) return base::fail(std::move(directSpace.error()));
    if (const std::span<char> direct = *directSpace; !direct.empty() && left > 0) {
      const size_t n = std::min({direct.size(), piece, left});
      std::memcpy(direct.data(), wire.data() + at, n);
      at += n;
      reader.tookDirect(n);
      continue;
    }
    const std::span<char> space = buffer.freeSpace();
    if (space.empty() && left > 0) return base::fail("Zeile länger als der Lesepuffer");
    const size_t n = std::min({space.size(), piece, left});
    std::memcpy(space.data(), wire.data() + at, n);
    at += n;
    buffer.commit(n);
    // Measured after commit, so a smaller size later proves that takeBuffered took something even
    // in a round that read nothing, as when body bytes were left behind the header.
    const size_t before = buffer.buffered().size();
    if (auto taken = reader.takeBuffered(); !taken) return base::fail(std::move(taken.error()));
    if (reader.done() || n > 0 || buffer.buffered().size() < before) continue;
    // Nothing came and nothing was taken: the source is at its end.
    if (!connectionEnds) return base::fail("incomplete");
    if (auto end = reader.ended(); !end) return base::fail(std::move(end.error()));
    break;
  }
  // A 500-byte wire with a 300-byte answer gives 200, however the surplus is split between buffer
  // and wire.
  return buffer.buffered().size() + (wire.size() - at);
}

}  // namespace tarvik
