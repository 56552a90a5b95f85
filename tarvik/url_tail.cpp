#include "tarvik/url_tail.h"

#include "base/query.h"

namespace tarvik {

namespace {

// Whether s is a valid tail: escapes "%" with two hex digits, at most one
// "#" (the fragment's start), every other byte a tail character.
bool validTail(std::string_view s) {
  bool inFragment = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !base::charset::kHexDigit.contains(s[i + 1]) ||
          !base::charset::kHexDigit.contains(s[i + 2]))
        return false;
      i += 2;
    } else if (c == '#') {
      if (inFragment) return false;
      inFragment = true;
    } else if (!base::charset::kUrlTail.contains(c)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view originText(boost::urls::url_view url) {
  // The parts of a url_view are views into its text, in order.
  const std::string_view text = url.buffer();
  return text.substr(0, static_cast<size_t>(url.encoded_path().data() - text.data()));
}

std::optional<UrlTail> tailAfterOrigin(std::string_view url, std::string_view origin) {
  if (origin.empty() || !url.starts_with(origin)) return std::nullopt;
  std::string_view rest = url.substr(origin.size());
  // Anything else here would still belong to the authority (a longer host
  // or port, a login): another origin.
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?' && rest[0] != '#') return std::nullopt;
  if (!validTail(rest)) return std::nullopt;
  rest = rest.substr(0, rest.find('#'));
  UrlTail tail;
  const size_t question = rest.find('?');
  tail.path = rest.substr(0, question);
  if (question != std::string_view::npos) tail.query = rest.substr(question + 1);
  return tail;
}

}  // namespace tarvik
