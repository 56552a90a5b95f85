// Splitting one fuzz input into the several values a target needs. Fields
// are separated by the byte 0x1F (unit separator), which no value of
// interest needs, so seeds stay readable and mutations that insert or drop a
// separator move bytes between fields instead of losing the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzzing {

inline constexpr char kFieldSeparator = '\x1f';

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  // The next field; "" once the input is used up.
  std::string next() {
    const size_t end = rest_.find(kFieldSeparator);
    std::string field(rest_.substr(0, end));
    rest_ = end == std::string_view::npos ? std::string_view() : rest_.substr(end + 1);
    return field;
  }

  // Everything not yet taken, separators included.
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Ends the process with a message when a property does not hold, so that
// the fuzzer and the replay both report the input as a finding.
[[noreturn]] void propertyFailed(std::string_view what, std::string_view detail);

inline void require(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) propertyFailed(what, detail);
}

}  // namespace fuzzing
