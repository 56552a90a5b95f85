#include "base/byte_storage.h"

#include <cstring>
#include <utility>

namespace base {

std::string uninitializedBytes(size_t size) {
  std::string bytes;
  // The operation returns size, not the length it is handed: libstdc++ 12
  // hands it the capacity, which it may have rounded up (to double the old
  // one), and the string would then be longer than asked for.
  bytes.resize_and_overwrite(size, [size](char*, size_t) { return size; });
  return bytes;
}

void regrowUninitialized(std::string& storage, size_t size, size_t keep) {
  std::string bigger = uninitializedBytes(size);
  if (keep > 0) std::memcpy(bigger.data(), storage.data(), keep);
  storage = std::move(bigger);
}

}  // namespace base
