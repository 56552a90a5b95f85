// The part of a URL after its origin. Every URL the client sends shares
// one scheme and authority; once a URL of that origin has been parsed, the
// next one is split here by its text: checked against the URI grammar for
// what may follow an authority, without parsing the origin again.
#pragma once

#include <boost/url/url_view.hpp>
#include <optional>
#include <string_view>

namespace tarvik {

// The text of url before its path: "scheme://authority" for a URL with an
// authority.
std::string_view originText(boost::urls::url_view url);

// A URL's path and query, percent-encoded as they stand; the fragment is
// not part of it.
struct UrlTail {
  std::string_view path;                  // "" or starting with "/"
  std::optional<std::string_view> query;  // without "?"; set when "?" stood there
};

// The tail of url when url starts with origin ("scheme://authority", the
// text before the path of a URL that parsed), the authority ends where
// origin does, and the rest is a path of segments, an optional query and
// an optional fragment as RFC 3986 allows them. nullopt otherwise: the URL
// is then to be parsed whole.
std::optional<UrlTail> tailAfterOrigin(std::string_view url, std::string_view origin);

}  // namespace tarvik
