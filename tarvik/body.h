// The body of a DMS answer: bytes at an offset in a storage of their own.
// A body read in one piece with its header keeps the read buffer's storage
// (the header in front of it) instead of being copied out of it; the
// consumers look at view() and never at the storage.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace tarvik {

class Body {
 public:
  Body() = default;
  // A body that is all of text.
  explicit Body(std::string text) : storage_(std::move(text)) {}
  // The bytes of storage from offset on (offset <= storage.size()).
  Body(std::string storage, size_t offset) : storage_(std::move(storage)), offset_(offset) {}

  std::string_view view() const { return std::string_view(storage_).substr(offset_); }
  size_t size() const { return storage_.size() - offset_; }
  bool empty() const { return size() == 0; }
  // The memory the body holds, the bytes in front of it included.
  size_t capacity() const { return storage_.capacity(); }

  friend bool operator==(const Body& body, std::string_view text) { return body.view() == text; }

  // The bytes as a plain string: the storage itself when nothing is in
  // front of them, else a copy.
  std::string takeString() && {
    if (offset_ == 0) return std::move(storage_);
    return std::string(view());
  }
  // The storage and the offset of the bytes in it, for a consumer that
  // holds them without a copy.
  std::pair<std::string, size_t> takeStorage() && {
    return {std::move(storage_), std::exchange(offset_, 0)};
  }

 private:
  std::string storage_;
  size_t offset_ = 0;
};

}  // namespace tarvik
