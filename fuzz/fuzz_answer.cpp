// What the DMS transport parses itself: answer framing and header fields
// (AnswerParser), Set-Cookie values and the cookie store, and Location
// values resolved against a request URL. Fields: the answer's bytes, a
// split point, Set-Cookie values (one per line), a Location value.
//
// Properties:
// - framing: feeding the answer in two pieces or byte by byte gives the
//   same outcome as feeding it whole (status, fields, body, keep-alive,
//   bytes left over, or a failure); a final status is never 1xx; a body of
//   announced length has exactly that length.
// - body limit: with a limit the split point's byte chooses, an answer
//   whose body stays within it reads as without a limit, and one whose
//   body passes it fails as too large.
// - cookies: names are never empty and no name or value holds a control
//   character; the Cookie header holds no line break; a host-only cookie is
//   never sent to another host, a Secure one never over http.
// - Location: a resolved URL parses again, is http or https with a host,
//   and holds no fragment, blank or control character.
// - URLs split after a known origin: a split URL (the origin followed by
//   the Location value as it stands, or the resolved URL) parses whole to
//   the same origin, path and query.
#include <boost/url/parse.hpp>
#include <cstdint>
#include <string>

#include "base/text.h"
#include "fuzz/fuzz_input.h"
#include "tarvik/answer_parser.h"
#include "tarvik/answer_reader.h"
#include "tarvik/cookie_store.h"
#include "tarvik/redirect.h"
#include "tarvik/url_tail.h"

using fuzzing::require;

namespace {

struct Outcome {
  bool failed = false;
  bool tooLarge = false;
  bool done = false;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;
  size_t leftover = 0;
  bool operator==(const Outcome&) const = default;
};

// Feeds wire in pieces of at most piece bytes, as a connection would; the
// connection ends after the last byte. A fresh buffer is small enough for a
// short body to take its storage over; a roomy one (sized as after a large
// answer) is not, and the body is copied out of it.
Outcome feed(std::string_view wire, size_t piece,
             uint64_t bodyLimit = tarvik::AnswerParser::kNoBodyLimit, bool roomy = false) {
  tarvik::ReadBuffer buffer;
  if (roomy) buffer.sizeFor(size_t{1} << 20);
  tarvik::AnswerReader reader(buffer, false, bodyLimit);
  tarvik::AnswerParser& parser = reader.parser();
  const auto fed = tarvik::feedFromMemory(reader, buffer, wire, piece, /*connectionEnds=*/true);
  Outcome out;
  out.failed = !fed;
  out.tooLarge = parser.tooLarge();
  if (out.failed) return out;
  out.done = parser.done();
  out.status = parser.status();
  out.keepAlive = parser.keepAlive();
  out.leftover = *fed;
  if (parser.framing() == tarvik::AnswerParser::Framing::Length) {
    require(parser.bodyReceived() == parser.contentLength(), "a body of announced length is whole");
  }
  out.headers = parser.takeHeaders();
  out.body = std::string(parser.takeBody().view());
  return out;
}

void checkFraming(std::string_view wire, size_t split) {
  const Outcome whole = feed(wire, wire.size() + 1);
  if (!whole.failed && whole.done) {
    require(whole.status >= 200 || whole.status < 100, "no interim answer is final", wire);
  }
  const Outcome halves = feed(wire, std::max<size_t>(1, split % (wire.size() + 1)));
  require(halves == whole, "two pieces read as one", wire);
  require(feed(wire, wire.size() + 1, tarvik::AnswerParser::kNoBodyLimit, /*roomy=*/true) == whole,
          "a body copied reads as one that kept the buffer's storage", wire);
  if (wire.size() <= 4096) {
    require(feed(wire, 1) == whole, "single bytes read as one", wire);
  }
  require(!whole.tooLarge, "no answer is too large without a limit", wire);

  const uint64_t limit = split % 256;
  const Outcome limited = feed(wire, std::max<size_t>(1, split % 7), limit);
  if (!whole.failed && whole.body.size() <= limit) {
    require(limited == whole, "a body within the limit reads as without one", wire);
  } else if (!whole.failed && whole.done) {
    require(limited.failed && limited.tooLarge, "a body past the limit fails as too large", wire);
  }
  if (limited.tooLarge) {
    require(whole.failed || whole.body.size() > limit, "too large only past the limit", wire);
  }
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return true;
  }
  return false;
}

void checkCookies(std::string_view lines) {
  std::vector<std::string_view> values;
  while (!lines.empty()) {
    const size_t newline = lines.find('\n');
    values.push_back(lines.substr(0, newline));
    lines = newline == std::string_view::npos ? std::string_view() : lines.substr(newline + 1);
  }
  for (const auto value : values) {
    if (auto cookie = tarvik::parseSetCookie(value)) {
      require(!cookie->name.empty(), "cookie names are not empty", value);
      require(!hasControl(cookie->name) && !hasControl(cookie->value),
              "no control characters in cookies", value);
    }
  }
  tarvik::CookieStore store;
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 60));
  store.store({false, "dms.firma.de", "/api/connect/1"}, values, now);
  const std::string plain = store.cookieHeader({false, "dms.firma.de", "/api/x"}, now);
  require(plain.find_first_of("\r\n") == std::string::npos, "no line break in Cookie", plain);
  // Only Domain cookies for a domain above the host could reach this one,
  // and the RFC allows none: its name is not below dms.firma.de.
  require(store.cookieHeader({true, "elsewhere.example", "/api/x"}, now).empty(),
          "cookies stay with their hosts", plain);
  // Set over http, nothing Secure was stored.
  require(store.cookieHeader({true, "dms.firma.de", "/api/x"}, now) == plain,
          "https sees what http sees when nothing is Secure", plain);
}

constexpr std::string_view kOrigin = "http://dms.firma.de:8180";

void checkUrlTail(const std::string& url) {
  const auto tail = tarvik::tailAfterOrigin(url, kOrigin);
  if (!tail) return;
  const auto parsed = boost::urls::parse_uri(url);
  require(parsed.has_value(), "a split URL parses", url);
  require(tarvik::originText(*parsed) == kOrigin, "a split URL has the origin", url);
  require(tail->path == parsed->encoded_path(), "a split URL has the parsed path", url);
  require(tail->query.has_value() == parsed->has_query() &&
              (!tail->query || *tail->query == parsed->encoded_query()),
          "a split URL has the parsed query", url);
}

void checkLocation(std::string_view location) {
  checkUrlTail(std::string(kOrigin) + std::string(location));
  const auto resolved =
      tarvik::resolveLocation(std::string(kOrigin) + "/api/docs/list?q=1", location);
  if (!resolved) return;
  checkUrlTail(*resolved);
  const auto url = boost::urls::parse_uri(*resolved);
  require(url.has_value(), "a resolved Location parses", *resolved);
  const std::string scheme = base::toLower(url->scheme());
  require(scheme == "http" || scheme == "https", "http or https", *resolved);
  require(url->has_authority() && !url->encoded_host().empty(), "a resolved URL has a host",
          *resolved);
  require(!url->has_fragment(), "no fragment is sent", *resolved);
  require(resolved->find_first_of(" \r\n\t") == std::string::npos && !hasControl(*resolved),
          "no blank or control character", *resolved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput input(data, size);
  const std::string wire = input.next();
  const std::string split = input.next();
  const std::string cookies = input.next();
  const std::string location = input.next();
  checkFraming(wire, split.empty() ? wire.size() / 2 : static_cast<uint8_t>(split[0]));
  checkCookies(cookies);
  checkLocation(location);
  return 0;
}
