/*
 * Turns a request path into a handler call, a redirect or a 404. serve() compares the path with
 * its cleaned form and answers a difference with a redirect, so that, CONNECT aside, match() sees
 * only cleaned paths. The routes are a flat list that handle() fills and match() scans for each
 * request. No lock guards it, so registration has to be over before other threads serve requests.
 */
#include "httpd/router.h"

#include "base/html.h"
#include "base/query.h"

namespace httpd {

namespace {

void redirect(ResponseWriter& w, const Request& r, const std::string& location) {
  w.setHeader("Location", location);
  bool getOrHead = r.method == "GET" || r.method == "HEAD";
  if (getOrHead) w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeHeader(301);
  // escapePath() leaves "&" as it is, so the link text needs HTML escaping of its own.
  if (r.method == "GET")
    w.write("<a href=\"" + base::escapeHTML(location) + "\">Moved Permanently</a>.\n\n");
}

void notFound(ResponseWriter& w) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  w.setHeader("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  w.write(std::string_view("404 page not found\n"));
}

// A rooted path cleaned lexically: "." elements dropped, ".." elements
// remove the element before them (never above the root), empty elements
// dropped. The result starts with "/" and has no trailing slash but "/".
std::string cleanRooted(std::string_view path) {
  std::string out = "/";
  size_t r = 1;  // path[0] is "/"
  const size_t n = path.size();
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      // Cuts back to the last slash: "/a/b" becomes "/a", "/a" becomes "/", and "/" stays.
      size_t cut = out.rfind('/');
      out.resize(cut == 0 ? 1 : cut);
    } else {
      // out ends in a slash only as the root, so every other element needs a separator first:
      // "/a//b/../c" grows as "/a", "/a/b", "/a", "/a/c".
      if (out.size() != 1) out += '/';
      size_t end = path.find('/', r);
      if (end == std::string_view::npos) end = n;
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  return out;
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::string rooted = path[0] == '/' ? std::string(path) : "/" + std::string(path);
  std::string cleaned = cleanRooted(rooted);
  // "/a/" and "/a" can match different patterns, so the slash that cleanRooted() dropped is put
  // back: "a//b/" gives "/a/b/".
  if (rooted.back() == '/' && cleaned != "/") cleaned += '/';
  return cleaned;
}

std::string escapePath(std::string_view path) {
  return base::percentEncode(path, base::charset::kLocationPath);
}

void Router::handle(std::string pattern, Handler handler) {
  for (auto& [existing, h] : routes_) {
    if (existing == pattern) {
      h = std::move(handler);
      return;
    }
  }
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

// The result points into routes_; adding a route may move it.
const Handler* Router::match(std::string_view path) const {
  const Handler* best = nullptr;
  size_t bestLength = 0;
  for (const auto& [pattern, handler] : routes_) {
    bool matches = pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
    // For "/img/a", "/img/" (5 bytes) beats "/" (1). Two different patterns of one length cannot
    // both match, so no tie arises.
    if (matches && (best == nullptr || pattern.size() > bestLength)) {
      best = &handler;
      bestLength = pattern.size();
    }
  }
  return best;
}

runtime::Task<void> Router::serve(ResponseWriter& w, const Request& r) const {
  // A CONNECT target names no path; it is matched as it stands.
  if (r.method != "CONNECT") {
    std::string cleaned = cleanPath(r.path);
    if (cleaned != r.path) {
      std::string location = escapePath(cleaned);
      // The raw query arrived escaped already; only what no header may hold
      // raw is escaped.
      if (!r.rawQuery.empty()) {
        location += '?';
        base::appendPercentEncoded(location, r.rawQuery, base::charset::kHeaderQuery);
      }
      redirect(w, r, location);
      co_return;
    }
  }
  const Handler* handler = match(r.path);
  if (handler == nullptr) {
    notFound(w);
    co_return;
  }
  co_await (*handler)(w, r);
}

Handler Router::handler() const {
  return [this](ResponseWriter& w, const Request& r) { return serve(w, r); };
}

}  // namespace httpd
