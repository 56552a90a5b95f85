/*
 * Answers a request from in-memory data: login, the attribute list, document search and page
 * images. builtinAnswer picks the handler from the request's route, a value classifyRoute derives
 * from the path. Login comes first, because it opens the session whose cookie the other routes are
 * checked for. The handlers read their data without changing it; what lasts between requests is
 * the SessionStore, which guards its table with a mutex. Failures become plain-text answers with a
 * 4xx or 500 status, while results are JSON or image bytes.
 */
#include "testing/builtin_routes.h"

#include <array>
#include <charconv>
#include <expected>
#include <vector>

#include <openssl/rand.h>
#include <unicode/stringoptions.h>
#include <unicode/unistr.h>
#include <boost/json.hpp>

#include "base/query.h"

namespace subdms::detail {

namespace {

constexpr std::string_view kConnectPrefix = "/api/connect/";
constexpr std::string_view kThumbnailPrefix = "/api/thumbnail/";
constexpr size_t kSessionIdBytes = 16;

Answer textAnswer(int status, std::string text) {
  Answer answer;
  answer.status = status;
  answer.body = std::move(text);
  answer.headers = {{"Content-Type", "text/plain; charset=utf-8"}};
  return answer;
}

Answer jsonAnswer(const boost::json::value& value) {
  Answer answer;
  answer.body = boost::json::serialize(value);
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

Answer methodNotAllowed(std::string_view allowed) {
  Answer answer = textAnswer(405, "Methode nicht erlaubt");
  answer.headers.emplace_back("Allow", std::string(allowed));
  return answer;
}

bool isRead(const Recorded& request) {
  return request.method == "GET" || request.method == "HEAD";
}

// An unset credential accepts any value, a missing parameter counts as empty.
bool accepts(const std::optional<std::string>& expected, const base::FormValues& query,
             const std::string& name) {
  // A credential set to "" is not the same as an unset one: it accepts a missing or empty
  // parameter but refuses "x", which an unset one lets through.
  return !expected || *expected == base::firstValue(query, name);
}

Answer login(const Recorded& request, const Credentials& credentials, SessionStore& sessions) {
  if (request.method != "POST") return methodNotAllowed("POST");
  // Relies on the path starting with the prefix, as it does when classifyRoute returned Login;
  // substr throws on a path shorter than the prefix.
  std::string archive = request.path.substr(kConnectPrefix.size());
  const base::FormValues query = base::parseQuery(request.query);
  if (archive != credentials.archive) {
    return textAnswer(401, "Login fehlgeschlagen: Archiv " + archive + " unbekannt");
  }
  if (!accepts(credentials.user, query, "user") || !accepts(credentials.pass, query, "pass") ||
      !accepts(credentials.apiKey, query, "apiKey")) {
    return textAnswer(401, "Login fehlgeschlagen für Benutzer " + base::firstValue(query, "user"));
  }
  // The session is opened after all checks have passed, so a refused login leaves no entry in the
  // store.
  auto session = sessions.open();
  if (!session) return textAnswer(500, "Sitzung konnte nicht angelegt werden");
  Answer answer = jsonAnswer({{"connected", true}, {"archive", archive}});
  answer.setCookies.push_back(std::string(kSessionCookie) + "=" + *session + "; Path=/");
  return answer;
}

// Not a pure query: looking up an expired session also removes it from the store.
bool hasValidSession(const Recorded& request, SessionStore& sessions) {
  auto cookie = request.cookies.find(std::string(kSessionCookie));
  return cookie != request.cookies.end() && sessions.valid(cookie->second);
}

Answer attributeList(const Recorded& request, const Data& data) {
  if (!isRead(request)) return methodNotAllowed("GET, HEAD");
  boost::json::object attributes;
  for (const auto& [key, displayName] : data.attributes) attributes[key] = displayName;
  return jsonAnswer(attributes);
}

struct SearchLine {
  std::string attribute;
  std::string op;
  std::string value;
};

std::expected<std::string, std::string> stringMember(const boost::json::object& line,
                                                     std::string_view name) {
  // if_contains gives null for an absent member, so a missing member, a JSON null and a number all
  // end in the same error.
  const boost::json::value* member = line.if_contains(name);
  if (!member || !member->is_string()) {
    return std::unexpected("Suchzeile ohne Text in \"" + std::string(name) + "\"");
  }
  return std::string(member->get_string());
}

// Stops at the first bad line and returns its error; no partial list comes back. An empty array is
// valid and gives no lines, which matches() then takes as fitting every document.
std::expected<std::vector<SearchLine>, std::string> parseSearchLines(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(body, ec);
  if (ec) return std::unexpected("ungültiges JSON: " + ec.message());
  if (!parsed.is_array()) return std::unexpected("Suchanfrage ist kein JSON-Array");
  std::vector<SearchLine> lines;
  for (const boost::json::value& element : parsed.get_array()) {
    if (!element.is_object()) return std::unexpected("Suchzeile ist kein JSON-Objekt");
    const auto& line = element.get_object();
    auto attribute = stringMember(line, "classifyAttribut");
    if (!attribute) return std::unexpected(attribute.error());
    auto op = stringMember(line, "searchOperator");
    if (!op) return std::unexpected(op.error());
    auto value = stringMember(line, "searchValue");
    if (!value) return std::unexpected(value.error());
    lines.push_back({*attribute, *op, *value});
  }
  return lines;
}

// Unicode case-insensitive equality (full case folding: "STRASSE" equals
// "straße").
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto left = icu::UnicodeString::fromUTF8(icu::StringPiece(a.data(), a.size()));
  auto right = icu::UnicodeString::fromUTF8(icu::StringPiece(b.data(), b.size()));
  return left.caseCompare(right, U_FOLD_CASE_DEFAULT) == 0;
}

// The lines are joined by AND. The attribute key is looked up as sent, while the value is compared
// without regard to case; a document lacking the attribute does not match.
bool matches(const Document& document, const std::vector<SearchLine>& lines) {
  for (const SearchLine& line : lines) {
    auto value = document.attributes.find(line.attribute);
    if (value == document.attributes.end() || !equalsIgnoringCase(value->second, line.value)) {
      return false;
    }
  }
  return true;
}

Answer search(const Recorded& request, const Data& data) {
  if (request.method != "POST") return methodNotAllowed("POST");
  auto lines = parseSearchLines(request.body);
  if (!lines) return textAnswer(400, lines.error());
  // Operators are checked before the documents, so an unsupported one yields 400 even when no
  // document would have matched.
  for (const SearchLine& line : *lines) {
    if (line.op != "=") return textAnswer(400, "Suchoperator nicht unterstützt: " + line.op);
  }
  boost::json::array hits;
  for (const Document& document : data.documents) {
    if (!matches(document, *lines)) continue;
    boost::json::object attributes;
    for (const auto& [key, value] : document.attributes) attributes[key] = value;
    hits.push_back(boost::json::object{{"docId", document.id}, {"classifyAttributes", attributes}});
  }
  return jsonAnswer(hits);
}

// The whole text must be a number: "12a" stops before the end, "" and "+5" do not parse, and a
// value beyond int64_t is out of range. A minus sign is accepted, so callers check the range
// themselves.
std::optional<int64_t> parseInteger(std::string_view text) {
  int64_t number = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// "<id>/page/<p>/height/<h>" split at "/".
std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t slash = path.find('/', start);
    // At the last part slash is npos; the count is then huge and substr cuts it to what is left.
    // "7/" gives "7" and "", and an empty path gives one empty part.
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return parts;
    start = slash + 1;
  }
}

std::string imageType(std::string_view bytes) {
  if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a")) return "image/gif";
  return "application/octet-stream";
}

// The page image as stored; the height is checked for form but the image is
// not scaled.
Answer thumbnail(const Recorded& request, const Data& data) {
  if (!isRead(request)) return methodNotAllowed("GET, HEAD");
  // The string_view is made before substr: the parts point into request.path, whereas substr on
  // the string itself would return a temporary and leave them dangling.
  auto parts = splitPath(std::string_view(request.path).substr(kThumbnailPrefix.size()));
  std::optional<int64_t> id, page, height;
  if (parts.size() == 5 && parts[1] == "page" && parts[3] == "height") {
    id = parseInteger(parts[0]);
    page = parseInteger(parts[2]);
    height = parseInteger(parts[4]);
  }
  if (!id || !page || !height) return textAnswer(400, "Ungültiger Pfad");
  for (const Document& document : data.documents) {
    if (document.id != *id) continue;
    // Pages count from 1, so "7/page/2/height/300" reads pages[1] of document 7. Page 0 must be
    // stopped by the first test, since it would pass the second and index far out of bounds.
    // Leaving the loop gives the same 404 as an unknown document.
    if (*page < 1 || static_cast<uint64_t>(*page) > document.pages.size()) break;
    Answer answer;
    answer.body = document.pages[static_cast<size_t>(*page - 1)].bytes;
    // Reads answer.body, so the body has to be set first.
    answer.headers = {{"Content-Type", imageType(answer.body)}};
    return answer;
  }
  return textAnswer(404, "Seite nicht gefunden");
}

}  // namespace

// The two fixed paths must match exactly: "/api/searchDocuments/" is Other. The path is expected
// without its query.
Route classifyRoute(std::string_view path) {
  if (path.starts_with(kConnectPrefix)) return Route::Login;
  if (path == "/api/classifyAttributes") return Route::ClassifyAttributes;
  if (path == "/api/searchDocuments") return Route::SearchDocuments;
  if (path.starts_with(kThumbnailPrefix)) return Route::Thumbnail;
  return Route::Other;
}

std::optional<std::string> SessionStore::open() {
  std::array<unsigned char, kSessionIdBytes> random{};
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char byte : random) {
    // High half first: byte 0x3A becomes "3a", so 16 random bytes make an id of 32 characters.
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  std::lock_guard lock(mu_);
  opened_[id] = Clock::now();
  return id;
}

// The age counts from login and is not renewed by use. A session ends as soon as its age equals
// the lifetime; a lifetime of zero or less means no expiry. Expired entries stay in the table
// until they are looked up or all are revoked.
bool SessionStore::valid(std::string_view id) {
  std::lock_guard lock(mu_);
  auto session = opened_.find(id);
  if (session == opened_.end()) return false;
  if (lifetime_.count() > 0 && Clock::now() - session->second >= lifetime_) {
    opened_.erase(session);
    return false;
  }
  return true;
}

void SessionStore::revokeAll() {
  std::lock_guard lock(mu_);
  opened_.clear();
}

Answer builtinAnswer(const Recorded& request, const Data& data, const Credentials& credentials,
                     SessionStore& sessions) {
  if (request.route == Route::Login) return login(request, credentials, sessions);
  // Comes before the choice of route, so without a session an unknown path or a wrong method gets
  // 401, not 404 or 405.
  if (!hasValidSession(request, sessions)) {
    return textAnswer(401, "Keine gültige Sitzung (nicht angemeldet oder abgelaufen)");
  }
  switch (request.route) {
    case Route::ClassifyAttributes:
      return attributeList(request, data);
    case Route::SearchDocuments:
      return search(request, data);
    case Route::Thumbnail:
      return thumbnail(request, data);
    default:
      return textAnswer(404, "Nicht gefunden");
  }
}

}  // namespace subdms::detail
