// The substitute DMS: a real HTTP(S) server on a loopback port that speaks
// the DMS REST interface the viewer uses. Tests start it in-process and
// script it; the demo runs it as a program with sample data from files.
//
// Routes (under /api/):
//   POST connect/<archive>?apiKey=&pass=&user=   login, sets the session cookie
//   GET  classifyAttributes                      the attribute list as JSON
//   POST searchDocuments                         JSON search lines -> JSON hits
//   GET  thumbnail/<id>/page/<p>/height/<h>      one page image
//
// Built-in behaviour:
// - Login checks the archive and the credentials (query decoded with "+" as
//   blank). Success: 200, a short JSON body and "Set-Cookie: JSESSIONID=<random>;
//   Path=/". Failure: 401 with the text "Login fehlgeschlagen für Benutzer
//   <user>" (it quotes the user on purpose: tests check that clients mask it)
//   or, for another archive, "Login fehlgeschlagen: Archiv <archive> unbekannt".
// - Every other route answers 401 unless the JSESSIONID cookie names a session
//   that is neither revoked nor older than the session lifetime.
// - classifyAttributes: a JSON object internal key -> display name.
// - searchDocuments: the body is a JSON array of {"classifyAttribut",
//   "searchOperator", "searchValue"}; a document matches when for every line
//   its attribute value equals the search value without regard to letter case
//   (so an empty array matches every document). The answer is a JSON array of
//   {"docId": id, "classifyAttributes": {...}} in data order. Another
//   operator than "=" or a malformed body: 400 with a text.
// - thumbnail: the stored page bytes (not scaled to the height) with the
//   content type of their magic bytes, or 404 "Seite nicht gefunden".
// - Wrong method: 405; an unknown path with a valid session: 404.
//
// Per route a test may queue scripted answers (used first, one per request,
// in order) or install a handler; otherwise the built-in behaviour answers.
// Scripted answers and handlers replace the whole behaviour of the route,
// session check included, so that a test can script a 401; a handler may
// fall back to builtin().
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace subdms {

// One page image of a sample document.
struct Page {
  std::string bytes{};
};

// A sample document: its id, attribute values (internal key -> value) and pages.
struct Document {
  int64_t id = 0;
  std::map<std::string, std::string> attributes{};
  std::vector<Page> pages{};
};

// What the built-in behaviour serves.
struct Data {
  std::map<std::string, std::string> attributes{};  // internal key -> display name
  std::vector<Document> documents{};
  // Reads attributes.json ({"key": "Display Name", ...}) and documents.json
  // ([{"id": 1, "attributes": {"key": "value"}, "pages": ["p-1.png"]}]) from
  // dir, and the page files they name relative to dir. Attribute values may be
  // JSON strings or integers. The error names the file and what is wrong.
  static std::expected<Data, std::string> read(const std::filesystem::path& dir);
  // read() for tests and fixtures: on failure the process stops with the
  // error on stderr.
  static Data load(const std::filesystem::path& dir);
};

// The credentials the login accepts; an unset field accepts any value.
struct Credentials {
  std::optional<std::string> user{}, pass{}, apiKey{};
  std::string archive = "1";
};

enum class Route { Login, ClassifyAttributes, SearchDocuments, Thumbnail, Other };

// An answer: scripted by a test, or built in. Content-Length is always
// set by the server; HEAD gets the header of the answer without its body.
struct Answer {
  int status = 200;
  std::string body{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::vector<std::string> setCookies{};  // whole Set-Cookie values
  std::chrono::milliseconds delay{0};     // wait before answering (or dropping)
  bool drop = false;                      // close the connection without an answer
  bool gzip = false;         // send the body gzip-encoded, whatever the request accepts
  bool corruptGzip = false;  // with gzip: damage the compressed bytes
  // Announce the whole length, send only this many body bytes (after any
  // gzip encoding), then close the connection.
  std::optional<size_t> truncateAfter{};
  std::string redirectTo{};  // answer 302 (or status if 3xx) with this Location
  // Framing other than Content-Length: the body in chunks of chunkSize
  // bytes (Transfer-Encoding: chunked), or without length, ended by closing
  // the connection.
  bool chunked = false;
  size_t chunkSize = 1000;
  bool closeDelimited = false;
  // Interim answers sent before this one, e.g. {100, 103}.
  std::vector<int> interim{};
  // Send the header and this many body bytes, wait stallFor, then the rest.
  std::optional<size_t> stallAfter{};
  std::chrono::milliseconds stallFor{0};
};

// One request as the server received it.
struct Recorded {
  Route route = Route::Other;
  std::string method{};
  std::string target{};  // path and query as sent
  std::string path{};    // without query
  std::string query{};   // raw query, without "?"
  std::vector<std::pair<std::string, std::string>> headers{};
  std::map<std::string, std::string> cookies{};
  std::string body{};
  uint64_t connection = 0;  // number of the connection it arrived on, from 1
  // The first value of the header field name (any letter case), or "".
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
};

// Called on the thread of the connection that received the request. A
// handler is never copied, so it keeps its state from one request to the
// next; it must guard that state when requests arrive on several
// connections at once.
using Handler = std::function<Answer(const Recorded&)>;

struct Options {
  Data data{};
  Credentials credentials{};
  bool https = false;  // TLS with a self-signed certificate
  std::string bindAddress = "127.0.0.1";
  uint16_t port = 0;                        // 0: any free port
  std::chrono::seconds sessionLifetime{0};  // 0: sessions never expire
  // A connection that has served a request and then stays idle this long
  // is closed by the server, as a server's keep-alive timeout does; 0: never.
  std::chrono::milliseconds keepAliveTimeout{0};
  // With https: DNS names the certificate names besides localhost and
  // 127.0.0.1.
  std::vector<std::string> tlsNames{};
  bool tls12 = false;  // with https: TLS 1.2 at most
  bool log = false;    // one line per request on stderr: method, path (never the query), status
};

class SubstituteDms {
 public:
  // Starts serving at once; port() is known on return. Should the address be
  // unusable, the process stops with the error on stderr (use start() where
  // that must be a value).
  explicit SubstituteDms(Options options = {});
  static std::expected<std::unique_ptr<SubstituteDms>, std::string> start(Options options);
  // Stops accepting, closes every connection (also those waiting in a delay)
  // and joins all threads.
  ~SubstituteDms();
  SubstituteDms(const SubstituteDms&) = delete;
  SubstituteDms& operator=(const SubstituteDms&) = delete;

  uint16_t port() const;
  std::string hostPort() const;  // "<bindAddress>:<port>", e.g. "127.0.0.1:40123"
  std::string url() const;       // "http://" + hostPort(), "https://" with https
  // With https: the server's self-signed certificate (PEM), for a client that
  // wants to verify it; else "".
  std::string certificatePem() const;

  void enqueue(Route route, Answer answer);  // used before handler and built-in
  void setHandler(Route route, Handler handler);
  void clearScripts();

  // Every session issued so far stops being valid: the next call gets 401.
  void revokeSessions();

  // Every request received so far, in order of arrival (recorded before it
  // is answered), or those of one route.
  std::vector<Recorded> requests() const;
  std::vector<Recorded> requests(Route route) const;
  size_t count(Route route) const;
  // TCP connections accepted so far (not reset by clearRecord).
  uint64_t connectionsAccepted() const;
  // With https: completed TLS handshakes that made a new session, and those
  // that resumed one the client kept (not reset by clearRecord).
  uint64_t fullTlsHandshakes() const;
  uint64_t resumedTlsHandshakes() const;
  void clearRecord();

  // The built-in answer for a request (what a test handler may fall back to).
  Answer builtin(const Recorded& request);

 private:
  struct Impl;
  explicit SubstituteDms(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A small forward proxy on loopback that records what it forwards: plain
// requests in absolute form, CONNECT tunnels, and SOCKS5 connections (RFC
// 1928 CONNECT, with or without RFC 1929 user and password, any accepted).
class RecordingProxy {
 public:
  // Host name -> address to connect to instead (like /etc/hosts).
  using HostMap = std::map<std::string, std::string>;
  // hosts lets a test name a host that only the proxy can reach, e.g.
  // RecordingProxy proxy(RecordingProxy::HostMap{{"dms.example", "127.0.0.1"}});
  // other names are resolved as usual.
  explicit RecordingProxy(HostMap hosts = {});
  ~RecordingProxy();
  RecordingProxy(const RecordingProxy&) = delete;
  RecordingProxy& operator=(const RecordingProxy&) = delete;
  uint16_t port() const;
  std::string url() const;  // "http://127.0.0.1:<port>"
  // One entry per proxied request: "CONNECT host:port", "GET http://…" or
  // "SOCKS5 host:port" ("SOCKS5 user@host:port" with a login).
  std::vector<std::string> seen() const;
  // The Proxy-Authorization values of the requests and tunnels, in order;
  // "" for those without.
  std::vector<std::string> authorizations() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace subdms
