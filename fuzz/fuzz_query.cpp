// Query decoding and the readers of "doc", "page" and "height", on any query
// string a browser or a caller can send.
#include <cstdint>
#include <limits>
#include <string>

#include "base/query.h"
#include "base/text.h"
#include "cmd/viewer/web/params.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

namespace {

// A number read back from its own decimal text must come out unchanged.
void checkNumberReaders(const std::string& value) {
  constexpr int64_t kDefault = 1080;
  const int64_t n = viewer::atoiDefault(value, kDefault);
  require(n > 0, "atoiDefault returns a number above zero", value);
  if (n != kDefault) {
    require(viewer::atoiDefault(std::to_string(n), kDefault) == n,
            "atoiDefault reads its own result back", value);
    require(viewer::parseDocID(value) == n, "parseDocID agrees with atoiDefault", value);
  }
  const int64_t doc = viewer::parseDocID(value);
  if (doc != 0 && doc != std::numeric_limits<int64_t>::max() &&
      doc != std::numeric_limits<int64_t>::min()) {
    require(viewer::parseDocID(std::to_string(doc)) == doc, "parseDocID reads its own result back",
            value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const base::FormValues values = base::parseQuery(raw);

  size_t pairs = 0;
  for (const auto& [name, list] : values) {
    require(!list.empty(), "a decoded name has at least one value", name);
    pairs += list.size();
    for (const auto& value : list) checkNumberReaders(value);
    require(base::firstQueryValue(raw, name) == list.front(),
            "firstQueryValue finds the first value of every name", raw);
  }
  // Every decoded pair stood in a segment of its own.
  size_t segments = raw.empty() ? 0 : 1;
  for (const char c : raw) segments += c == '&' ? 1 : 0;
  require(pairs <= segments, "no more pairs than segments", raw);

  // Encoding what was decoded and decoding it again gives the same values.
  require(base::parseQuery(base::encodeQuery(values)) == values, "decode(encode(values)) == values",
          raw);

  for (const char* name : {"doc", "page", "height"}) {
    checkNumberReaders(base::firstValue(values, name));
    require(base::firstQueryValue(raw, name) == base::firstValue(values, name),
            "firstQueryValue agrees with the parsed map", raw);
  }
  return 0;
}
