// The bytes read from a connection but not yet taken by a parser: a buffer
// that grows for a long header line and shrinks back to the size of the
// answers the connection carries. A connection owns one; tests and fuzz
// targets make their own to feed a reader from memory. A body that arrives
// with its header may take the buffer's storage over (takeStorage); the
// buffer then starts a new one.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace tarvik {

class ReadBuffer {
 public:
  // A header or chunk line that does not fit this is not read further.
  static constexpr size_t kLimit = 4 << 20;

  // Bytes read but not yet consumed.
  std::string_view buffered() const { return {bytes_.data() + begin_, end_ - begin_}; }
  void consume(size_t n);

  // The free space behind the buffered bytes, made by moving them to the
  // front or by growing; empty once the buffered bytes fill kLimit.
  std::span<char> freeSpace();
  // n bytes were read into freeSpace().
  void commit(size_t n) { end_ += n; }

  // With nothing buffered: sized for one read of a whole answer like the
  // last one (header and body), within bounds; bodies beyond it are read
  // into their own place.
  void sizeFor(size_t answerBytes);

  // The size of the storage, and where in it buffered() begins.
  size_t capacity() const { return capacity_; }
  size_t bufferedAt() const { return begin_; }
  // Hands the storage over (its size is capacity(), buffered() at
  // bufferedAt() in it); the buffer is empty and without storage after.
  std::string takeStorage();

 private:
  void resize(size_t capacity);

  std::string bytes_;  // its size is capacity_; bytes past end_ are not set
  size_t capacity_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace tarvik
