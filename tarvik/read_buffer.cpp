#include "tarvik/read_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/byte_storage.h"

namespace tarvik {

namespace {

constexpr size_t kSmallest = 4 << 10;
constexpr size_t kLargest = 32 << 10;
constexpr size_t kStep = 4 << 10;

// Room for an answer of answerBytes and one an eighth larger (the next
// answer is rarely exactly as long), in steps of kStep: close enough to the
// answer's size that its body can keep the storage (answer_reader.h).
size_t roomFor(size_t answerBytes) {
  const size_t wanted = answerBytes + answerBytes / 8 + 1;
  return std::clamp((wanted + kStep - 1) / kStep * kStep, kSmallest, kLargest);
}

}  // namespace

void ReadBuffer::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> ReadBuffer::freeSpace() {
  if (capacity_ == 0) resize(kSmallest);
  if (end_ == capacity_) {
    if (begin_ > 0) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (capacity_ < kLimit) {
      resize(capacity_ * 2);
    } else {
      return {};
    }
  }
  return {bytes_.data() + end_, capacity_ - end_};
}

void ReadBuffer::sizeFor(size_t answerBytes) {
  const size_t wanted = roomFor(answerBytes);
  // A storage a little larger than wanted is kept: answers of about the
  // same length do not each make a new one.
  const bool fits = capacity_ >= wanted && capacity_ - wanted <= wanted / 4;
  if (begin_ == end_ && !fits) {
    begin_ = end_ = 0;
    resize(wanted);
  }
}

std::string ReadBuffer::takeStorage() {
  begin_ = end_ = capacity_ = 0;
  return std::exchange(bytes_, std::string());
}

void ReadBuffer::resize(size_t capacity) {
  // Uninitialised on purpose: only bytes that were read are looked at. Of
  // exactly capacity bytes, which a body that takes the storage over counts.
  std::string bigger = base::uninitializedBytes(capacity);
  if (end_ > begin_) std::memcpy(bigger.data(), bytes_.data() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

}  // namespace tarvik
