// Strings used as byte storage: made and grown without setting their bytes
// (every byte is written before anyone reads it), and holding exactly the
// memory asked for, so that what a storage holds can be counted from the
// size it was given.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// A string of size bytes, none of them set, whose capacity is size (for
// sizes past the string's inline buffer).
std::string uninitializedBytes(size_t size);

// storage moved into new memory of exactly size bytes, its first keep bytes
// copied (keep <= size, keep <= storage.size()), the rest not set. Unlike
// growing the string in place, the capacity is not rounded up.
void regrowUninitialized(std::string& storage, size_t size, size_t keep);

}  // namespace base
