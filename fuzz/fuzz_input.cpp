/*
 * Prints a failed property and any detail to stderr, then aborts.
 */
#include "fuzz/fuzz_input.h"

#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace fuzzing {

void propertyFailed(std::string_view what, std::string_view detail) {
  // The explicit length is needed because a string_view need not be null-terminated.
  std::fprintf(stderr, "property violated: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // substr clamps, so a detail under 2000 bytes is quoted whole.
    const std::string shown = base::quote(detail.substr(0, 2000));
    std::fprintf(stderr, "  detail: %s\n", shown.c_str());
  }
  std::abort();
}

}  // namespace fuzzing
