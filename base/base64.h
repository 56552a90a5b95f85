// Base64 encoding with the standard alphabet and "=" padding, no line
// breaks. The encoder writes into memory the caller sized in advance, so a
// page image can be encoded straight into the text that carries it; the
// DMS client encodes proxy credentials with it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The length of the base64 text of n bytes.
constexpr size_t base64Size(size_t n) {
  return (n + 2) / 3 * 4;
}

// Writes the base64 text of src to out, which must have room for
// base64Size(src.size()) characters. Returns the end of what was written.
char* encodeBase64(std::string_view src, char* out);

// The base64 text of src.
std::string base64(std::string_view src);

}  // namespace base
