// Reading of the numeric query parameters: the document id of "doc" and the
// page and height numbers, which fall back to a default when unusable.
#pragma once

#include <cstdint>
#include <string_view>

namespace viewer {

// s without Unicode white space at both ends, read as a signed 64-bit decimal
// integer: an optional "+" or "-", then one or more digits and nothing else.
// Returns def when s is not such an integer (empty, other characters, or
// outside the signed 64-bit range) or when the number is zero or negative.
int64_t atoiDefault(std::string_view s, int64_t def);

// The document id of a "doc" value: s without Unicode white space at both
// ends, read as a signed 64-bit decimal integer of the same form as above,
// leading zeros allowed. A number outside the range reads as the nearest
// bound; a text not of this form reads as 0. Zero and negative ids are
// returned as they are; the caller rejects them.
int64_t parseDocID(std::string_view s);

}  // namespace viewer
