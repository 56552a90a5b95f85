// The HTTP router: path patterns to handlers, in the manner of a plain path
// multiplexer. A pattern without a trailing slash matches exactly that path
// (letter case included); a pattern with one matches every path below it, so
// "/" matches everything; the longest matching pattern wins, whatever the
// order of registration. Methods and hosts play no part.
//
// Before matching, a path with "." or ".." segments or doubled slashes is
// answered with 301 to its cleaned form, the query kept. The redirect never
// leaves the host: a cleaned path starts with exactly one slash, and the
// Location is written escaped.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpd/message.h"

namespace httpd {

class Router {
 public:
  // Registers handler for pattern; a later registration of the same pattern
  // replaces the earlier one.
  void handle(std::string pattern, Handler handler);

  // Answers one request: the redirect to the cleaned path, the handler of the
  // best pattern, or 404 when no pattern matches.
  runtime::Task<void> serve(ResponseWriter& w, const Request& r) const;

  // The router as one handler; it refers to this router, which must outlive it.
  Handler handler() const;

 private:
  const Handler* match(std::string_view path) const;
  std::vector<std::pair<std::string, Handler>> routes_;
};

// path with "." and ".." segments resolved and doubled slashes collapsed,
// starting with "/" and keeping a trailing slash; "" becomes "/".
std::string cleanPath(std::string_view path);

// path escaped for a Location: bytes other than letters, digits, "-_.~" and
// "$&+,/:;=@" become %XX.
std::string escapePath(std::string_view path);

}  // namespace httpd
