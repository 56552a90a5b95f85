// The substitute DMS: a real HTTP(S) server on a loopback port that speaks
// the DMS REST interface the viewer uses. Tests start it in-process and
// script it; the demo runs it as a program with sample data from files.
//
// Routes (under /api/):
//   POST connect/<archive>?apiKey=&pass=&user=   login, sets the session cookie
//   GET  classifyAttributes                      the attribute list as JSON
//   POST searchDocuments                         JSON search lines -> JSON hits
//   GET  thumbnail/<id>/page/<p>/height/<h>      one page image
// Every route but login answers 401 without a valid session cookie.
//
// Per route a test may queue scripted answers (used first, one per request)
// or install a handler; otherwise the built-in behaviour serves the data.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace subdms {

// One page image of a sample document.
struct Page {
  std::string bytes;
};

// A sample document: its id, attribute values (internal key -> value) and pages.
struct Document {
  int64_t id = 0;
  std::map<std::string, std::string> attributes;
  std::vector<Page> pages;
};

// What the built-in behaviour serves.
struct Data {
  std::map<std::string, std::string> attributes;  // internal key -> display name
  std::vector<Document> documents;
  // Loads attributes.json, documents.json and the page files they name from dir.
  static Data load(const std::filesystem::path& dir);
};

// The credentials the login accepts; an unset field accepts any value.
struct Credentials {
  std::optional<std::string> user, pass, apiKey;
  std::string archive = "1";
};

enum class Route { Login, ClassifyAttributes, SearchDocuments, Thumbnail, Other };

// A scripted answer.
struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> setCookies;           // whole Set-Cookie values
  std::chrono::milliseconds delay{0};            // wait before answering
  bool drop = false;                             // close the connection without an answer
  bool gzip = false;                             // send body gzip-encoded
  bool corruptGzip = false;                      // with gzip: damage the compressed bytes
  std::optional<size_t> truncateAfter;           // announce the whole length, send only this many bytes
  std::string redirectTo;                        // answer 302 (or status if 3xx) to this Location
};

// One request as the server received it.
struct Recorded {
  Route route = Route::Other;
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without query
  std::string query;   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers;
  std::map<std::string, std::string> cookies;
  std::string body;
  uint64_t connection = 0;  // number of the connection it arrived on, from 1
  std::string header(std::string_view name) const;  // first value or ""
  bool hasHeader(std::string_view name) const;
};

using Handler = std::function<Answer(const Recorded&)>;

struct Options {
  Data data;
  Credentials credentials;
  bool https = false;                                 // TLS with a self-signed certificate
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;                                  // 0: any free port
  std::chrono::seconds sessionLifetime{0};            // 0: sessions never expire
  bool log = false;                                   // one line per request on stderr
};

class SubstituteDms {
 public:
  explicit SubstituteDms(Options options = {});
  ~SubstituteDms();
  SubstituteDms(const SubstituteDms&) = delete;
  SubstituteDms& operator=(const SubstituteDms&) = delete;

  uint16_t port() const;
  std::string hostPort() const;  // "127.0.0.1:<port>"

  void enqueue(Route route, Answer answer);  // used before handler and built-in
  void setHandler(Route route, Handler handler);
  void clearScripts();

  // Every session issued so far stops being valid: the next call gets 401.
  void revokeSessions();

  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(Route route) const;
  size_t count(Route route) const;
  uint64_t connectionsAccepted() const;
  void clearRecord();

  // The built-in answer for a request (what a test handler may fall back to).
  Answer builtin(const Recorded& request);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A small forward proxy on loopback that records what it forwards: plain
// requests in absolute form and CONNECT tunnels.
class RecordingProxy {
 public:
  RecordingProxy();
  ~RecordingProxy();
  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // One entry per proxied request: "CONNECT host:port" or "GET http://…".
  std::vector<std::string> seen() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace subdms
