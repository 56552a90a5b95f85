// Content sniffing on any bytes a DMS may send as a page image.
#include <cstdint>
#include <set>
#include <string>

#include "cmd/viewer/web/sniff.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::string_view type = viewer::detectContentType(bytes);
  require(!type.empty(), "every content has a type");
  // The type is written unescaped into the page: it must hold no markup.
  require(type.find_first_of("<>\"'&") == std::string_view::npos, "the type holds no markup", type);
  // Only the first bytes decide.
  require(viewer::detectContentType(bytes.substr(0, viewer::kSniffLen)) == type,
          "bytes after the sniffed length do not matter");
  return 0;
}
