// HTML text escaping for values written into a page, in element text and
// inside quoted attribute values alike.
#pragma once

#include <string>
#include <string_view>

namespace base {

// s with exactly five characters replaced: & by "&amp;", ' by "&#39;",
// < by "&lt;", > by "&gt;" and " by "&#34;". Every other byte stays as it
// is, so UTF-8 text stays UTF-8.
std::string escapeHTML(std::string_view s);

}  // namespace base
