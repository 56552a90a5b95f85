#include "tarvik/read_buffer.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tarvik {

namespace {

constexpr size_t kSmallest = 4 << 10;
constexpr size_t kLargest = 32 << 10;

}  // namespace

void ReadBuffer::consume(size_t n) {
  begin_ += n;
  if (begin_ == end_) begin_ = end_ = 0;
}

std::span<char> ReadBuffer::freeSpace() {
  if (capacity_ == 0) resize(kSmallest);
  if (end_ == capacity_) {
    if (begin_ > 0) {
      std::memmove(bytes_.get(), bytes_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    } else if (capacity_ < kLimit) {
      resize(capacity_ * 2);
    } else {
      return {};
    }
  }
  return {bytes_.get() + end_, capacity_ - end_};
}

void ReadBuffer::sizeFor(size_t answerBytes) {
  const size_t wanted = std::clamp(std::bit_ceil(answerBytes + 1), kSmallest, kLargest);
  if (begin_ == end_ && wanted != capacity_) {
    begin_ = end_ = 0;
    resize(wanted);
  }
}

void ReadBuffer::resize(size_t capacity) {
  auto bigger = std::make_unique_for_overwrite<char[]>(capacity);
  if (end_ > begin_) std::memcpy(bigger.get(), bytes_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  bytes_ = std::move(bigger);
  capacity_ = capacity;
}

}  // namespace tarvik
