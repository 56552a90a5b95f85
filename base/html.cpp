#include "base/html.h"

namespace base {

namespace {

// The reference for c, or "" when c stays as it is.
std::string_view referenceFor(char c) {
  switch (c) {
    case '&':
      return "&amp;";
    case '\'':
      return "&#39;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    default:
      return {};
  }
}

}  // namespace

std::string escapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    const std::string_view ref = referenceFor(c);
    if (ref.empty()) {
      out += c;
    } else {
      out += ref;
    }
  }
  return out;
}

}  // namespace base
