// Feeding a DMS answer to tarvik::AnswerParser in pieces of a given size,
// the way a connection reads it: bytes the parser did not take stay in
// front of the next piece, and while the body has space of its own the
// bytes go straight there (as Connection::readInto does). Shared by the
// transport tests and the answer fuzz target, so both drive the parser
// alike.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "tarvik/answer_parser.h"

namespace subdms {

struct FedAnswer {
  std::string error;    // "" when the parser finished the answer
  size_t leftover = 0;  // bytes behind the answer
};

// connectionEnds: the connection ends after the last byte of wire (the
// parser hears putEnd); otherwise an answer not finished by then fails with
// "incomplete".
inline FedAnswer feedInPieces(tarvik::AnswerParser& parser, std::string_view wire, size_t piece,
                              bool connectionEnds) {
  std::string pending;
  size_t at = 0;
  auto connectionEnded = [&]() -> FedAnswer {
    if (!connectionEnds) return {"incomplete"};
    if (auto ended = parser.putEnd(); !ended) return {ended.error().text()};
    return {"", pending.size()};
  };
  while (!parser.done()) {
    const std::span<char> space = parser.bodySpace();
    if (!space.empty() && pending.empty() && at < wire.size()) {
      const size_t n = std::min({space.size(), piece, wire.size() - at});
      std::memcpy(space.data(), wire.data() + at, n);
      at += n;
      parser.bodyWritten(n);
      continue;
    }
    const size_t n = std::min(piece, wire.size() - at);
    if (n == 0 && pending.empty()) return connectionEnded();
    pending.append(wire.substr(at, n));
    at += n;
    auto used = parser.put(pending);
    if (!used) return {used.error().text()};
    pending.erase(0, *used);
    // Nothing taken and nothing more to come: a line is cut off.
    if (*used == 0 && n == 0) return connectionEnded();
  }
  return {"", pending.size() + (wire.size() - at)};
}

}  // namespace subdms
