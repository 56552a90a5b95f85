// The substitute DMS's own features, exercised with libcurl over loopback:
// login and session check, scripting, wire faults, concurrency and shutdown,
// the built-in routes, TLS, the recording proxy, data loading and the
// tarvik-demo-dms program.
#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "testing/substitute_dms.h"
#include "tests/support/viewer_process.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using subdms::Answer;
using subdms::Route;
using Clock = std::chrono::steady_clock;

struct Request {
  std::string method = "GET";  // GET, HEAD or POST
  std::string url{};
  std::string body{};                  // sent with POST
  std::vector<std::string> headers{};  // extra "Name: value" lines
  std::string cookie{};                // CURLOPT_COOKIE, added to the stored cookies
  bool decodeGzip = false;
  bool followRedirects = false;
  std::string proxy{};
  bool verifyPeer = false;
  std::string caPem{};  // with verifyPeer: trust only this certificate
};

// The fields are independent of each other: a transfer that breaks off midway has an error in code
// and still a status of 200 and part of the body. A status of 0 means that no answer arrived.
struct Reply {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string headers;  // the raw header lines of every answer received
  std::string body;
  curl_off_t contentLength = -1;
};

// One libcurl handle: its cookie store and its connections persist from one
// perform() to the next.
class Curl {
 public:
  Curl() : handle_(curl_easy_init()) {
    curl_easy_setopt(handle_, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory
    curl_easy_setopt(handle_, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &append);
    curl_easy_setopt(handle_, CURLOPT_HEADERFUNCTION, &append);
  }
  ~Curl() { curl_easy_cleanup(handle_); }
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;

  // Sets every option that a request may vary, so that nothing carries over
  // from the one before but cookies and connections.
  Reply perform(const Request& request) {
    Reply reply;
    curl_easy_setopt(handle_, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle_, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(handle_, CURLOPT_HEADERDATA, &reply.headers);
    // libcurl keeps only a pointer to the POST body, so request must outlive the transfer, which
    // it does as the caller's object. The explicit size lets a body contain zero bytes and makes
    // an empty body a valid POST.
    if (request.method == "POST") {
      curl_easy_setopt(handle_, CURLOPT_POST, 1L);
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.body.size()));
      curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, request.body.c_str());
    } else {
      // HTTPGET takes the handle back from an earlier POST and also clears NOBODY, so NOBODY has
      // to be set after it. In the other order a HEAD would go out as a GET.
      curl_easy_setopt(handle_, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(handle_, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
    }
    // The list is not copied by libcurl either. It must live until the transfer is over, and the
    // handle has to let go of it before it is freed, or the handle would keep a dangling pointer.
    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle_, CURLOPT_COOKIE,
                     request.cookie.empty() ? nullptr : request.cookie.c_str());
    // A null value asks for no encoding and switches decoding off, so gzip bytes reach the body as
    // they were sent.
    curl_easy_setopt(handle_, CURLOPT_ACCEPT_ENCODING, request.decodeGzip ? "gzip" : nullptr);
    curl_easy_setopt(handle_, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    // An empty proxy string makes libcurl connect directly even where the environment names a
    // proxy.
    curl_easy_setopt(handle_, CURLOPT_PROXY, request.proxy.c_str());
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYPEER, request.verifyPeer ? 1L : 0L);
    curl_easy_setopt(handle_, CURLOPT_SSL_VERIFYHOST, request.verifyPeer ? 2L : 0L);
    // The blob type wants a non-const pointer, hence the cast; nothing is written through it. With
    // the copy flag libcurl takes its own copy, so a local blob will do. The null pointer below
    // drops a certificate set by an earlier request.
    curl_blob ca{const_cast<char*>(request.caPem.data()), request.caPem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(handle_, CURLOPT_CAINFO_BLOB, request.caPem.empty() ? nullptr : &ca);

    reply.code = curl_easy_perform(handle_);
    curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_getinfo(handle_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &reply.contentLength);
    curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    return reply;
  }

 private:
  // The data has no terminating zero, so the length must be passed on. Returning anything but the
  // full byte count would make libcurl abort the transfer.
  static size_t append(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
  }
  CURL* handle_;
};

// The handle lives for this one call. No cookie is carried over, and each fetch opens a connection
// of its own, which the connection counts in the tests rely on.
Reply fetch(const Request& request) {
  return Curl().perform(request);
}

// These are only the first bytes of an image file, enough for the DMS to choose the Content-Type.
// Tests append a character to tell one page from another.
const std::string kPng = "\x89PNG\r\n\x1a\n";
const std::string kJpeg = "\xFF\xD8\xFF\xE0";

// The records are chosen for the search and thumbnail tests: 1001 and 1002 have the same supplier
// in different case, umlaut included, and 1003 has no pages.
subdms::Data sampleData() {
  subdms::Data data;
  data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}, {"LIEFERANT", "Lieferant"}};
  data.documents = {
      {1001,
       {{"ERP_BELEGNR", "RE001"}, {"LIEFERANT", "Müller GmbH"}},
       {{kPng + "1"}, {kJpeg + "2"}}},
      {1002, {{"ERP_BELEGNR", "LS001"}, {"LIEFERANT", "MÜLLER GMBH"}}, {{kPng + "3"}}},
      {1003, {{"ERP_BELEGNR", "RE002"}, {"LIEFERANT", "Schulz KG"}}, {}},
  };
  return data;
}

subdms::Options sampleOptions() {
  subdms::Options options;
  options.data = sampleData();
  options.credentials.user = "anna";
  options.credentials.pass = "geheim wort";
  options.credentials.apiKey = "k&1";
  return options;
}

// The credentials need escaping in a URL: k%261 is k&1, and the plus sign is the blank in the
// password. An unescaped ampersand would end the key after k and start a new parameter.
const std::string kGoodLogin = "/api/connect/1?apiKey=k%261&pass=geheim+wort&user=anna";

Request post(std::string url, std::string body = "") {
  return {.method = "POST", .url = std::move(url), .body = std::move(body)};
}

// Every case logs in through a fresh handle, so no session of an earlier case can help. The second
// row shows that parameter order and the form of the escaped blank do not matter. In the last one
// the credentials are right and only the archive is wrong.
TEST(SubstituteDmsTest, LoginChecksArchiveAndCredentials) {
  subdms::SubstituteDms dms(sampleOptions());
  struct Case {
    std::string target;
    long status;
    std::string body;  // contained in the answer
  };
  const Case cases[] = {
      {kGoodLogin, 200, "\"connected\":true"},
      {"/api/connect/1?user=anna&pass=geheim%20wort&apiKey=k%261", 200, "\"connected\":true"},
      {"/api/connect/1?apiKey=k%261&pass=falsch&user=anna", 401,
       "Login fehlgeschlagen für Benutzer anna"},
      {"/api/connect/1?pass=geheim+wort&user=anna", 401, "Login fehlgeschlagen für Benutzer anna"},
      {"/api/connect/2?apiKey=k%261&pass=geheim+wort&user=anna", 401, "Archiv 2 unbekannt"},
  };
  for (const Case& c : cases) {
    Reply reply = fetch(post(dms.url() + c.target));
    ASSERT_EQ(reply.code, CURLE_OK) << c.target;
    EXPECT_EQ(reply.status, c.status) << c.target;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << c.target << ": " << reply.body;
    bool setsSession = reply.headers.find("Set-Cookie: JSESSIONID=") != std::string::npos;
    EXPECT_EQ(setsSession, c.status == 200) << c.target;
  }
}

// One client keeps its cookie throughout. After revokeSessions it still sends the old one, so the
// 401 shows that the DMS has forgotten the session, and the new login replaces the cookie. The
// forged id goes through a separate handle to leave that store alone.
TEST(SubstituteDmsTest, SessionCookieGuardsEveryRouteUntilRevoked) {
  subdms::SubstituteDms dms(sampleOptions());
  const std::string attributes = dms.url() + "/api/classifyAttributes";
  Curl client;
  EXPECT_EQ(client.perform({.url = attributes}).status, 401);
  EXPECT_EQ(client.perform(post(dms.url() + kGoodLogin)).status, 200);
  Reply reply = client.perform({.url = attributes});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"ERP_BELEGNR":"Erp BelegNr","LIEFERANT":"Lieferant"})");
  EXPECT_EQ(fetch({.url = attributes, .cookie = "JSESSIONID=forged"}).status, 401);

  dms.revokeSessions();
  EXPECT_EQ(client.perform({.url = attributes}).status, 401);
  EXPECT_EQ(client.perform(post(dms.url() + "/api/searchDocuments", "[]")).status, 401);
  EXPECT_EQ(client.perform(post(dms.url() + kGoodLogin)).status, 200);
  EXPECT_EQ(client.perform({.url = attributes}).status, 200);
}

TEST(SubstituteDmsTest, SessionsExpireAfterTheirLifetime) {
  subdms::Options options = sampleOptions();
  options.sessionLifetime = 1s;
  subdms::SubstituteDms dms(std::move(options));
  Curl client;
  ASSERT_EQ(client.perform(post(dms.url() + kGoodLogin)).status, 200);
  EXPECT_EQ(client.perform({.url = dms.url() + "/api/classifyAttributes"}).status, 200);
  // The pause follows the last successful request and exceeds the one-second lifetime, so the
  // session is over whether its time runs from login or from last use.
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(client.perform({.url = dms.url() + "/api/classifyAttributes"}).status, 401);
}

// Each request takes the next queued answer for its route; with the queue empty the handler
// answers, and without a handler the built-in route does. The four requests below therefore get
// eins, zwei, and the handler's calls 1 and 2. clearScripts removes the handlers too, so the next
// request meets the built-in session check.
TEST(SubstituteDmsTest, ScriptedAnswersComeFirstThenHandlerThenBuiltin) {
  subdms::SubstituteDms dms(sampleOptions());
  dms.enqueue(Route::ClassifyAttributes, {.status = 500, .body = "eins"});
  dms.enqueue(Route::ClassifyAttributes, {.status = 200,
                                          .body = "zwei",
                                          .headers = {{"X-Probe", "2"}},
                                          .setCookies = {"extra=1; Path=/"}});
  // The handler keeps its state from call to call.
  dms.setHandler(Route::ClassifyAttributes, [calls = 0](const subdms::Recorded& request) mutable {
    return Answer{.status = 202,
                  .body = request.header("x-client") + " #" + std::to_string(++calls)};
  });
  // This handler calls back into the DMS that is just running it, so builtin() must be callable
  // from there without blocking. It changes the built-in answer and does not replace it.
  dms.setHandler(Route::Thumbnail, [&dms](const subdms::Recorded& request) {
    Answer answer = dms.builtin(request);
    answer.headers.emplace_back("X-Wrapped", "1");
    return answer;
  });

  Curl client;
  const Request attributes{.url = dms.url() + "/api/classifyAttributes?a=1&b=x+y",
                           .headers = {"X-Client: t1"}};
  Reply first = client.perform(attributes);
  Reply second = client.perform(attributes);
  Reply third = client.perform(attributes);
  Reply fourth = client.perform(attributes);
  EXPECT_EQ(std::pair(first.status, first.body), std::pair(500L, std::string("eins")));
  EXPECT_EQ(std::pair(second.status, second.body), std::pair(200L, std::string("zwei")));
  EXPECT_NE(second.headers.find("X-Probe: 2"), std::string::npos);
  EXPECT_EQ(std::pair(third.status, third.body), std::pair(202L, std::string("t1 #1")));
  EXPECT_EQ(std::pair(fourth.status, fourth.body), std::pair(202L, std::string("t1 #2")));
  Reply wrapped = client.perform({.url = dms.url() + "/api/thumbnail/1001/page/1/height/9"});
  EXPECT_EQ(wrapped.status, 401);  // the built-in session check
  EXPECT_NE(wrapped.headers.find("X-Wrapped: 1"), std::string::npos);
  dms.clearScripts();
  EXPECT_EQ(client.perform(attributes).status, 401);
  EXPECT_EQ(client.perform(post(dms.url() + "/api/searchDocuments", "[1]")).status, 401);

  // Seven requests were made: four for attributes, one thumbnail, one more for attributes after
  // clearScripts, and the search. clearScripts leaves the record untouched; only clearRecord
  // empties it.
  auto recorded = dms.requests();
  ASSERT_EQ(recorded.size(), 7u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].target, "/api/classifyAttributes?a=1&b=x+y");
  EXPECT_EQ(recorded[0].path, "/api/classifyAttributes");
  EXPECT_EQ(recorded[0].query, "a=1&b=x+y");
  EXPECT_TRUE(recorded[0].hasHeader("X-CLIENT"));
  EXPECT_TRUE(recorded[0].cookies.empty());
  // The second answer set this cookie, so the third request is the first to carry it.
  EXPECT_EQ(recorded[2].cookies.at("extra"), "1");
  EXPECT_EQ(recorded[6].route, Route::SearchDocuments);
  EXPECT_EQ(recorded[6].body, "[1]");
  EXPECT_EQ(dms.count(Route::ClassifyAttributes), 5u);
  EXPECT_EQ(dms.requests(Route::Thumbnail).size(), 1u);
  // One keep-alive connection carried everything.
  for (const auto& request : recorded) EXPECT_EQ(request.connection, 1u);
  EXPECT_EQ(dms.connectionsAccepted(), 1u);
  dms.clearRecord();
  EXPECT_TRUE(dms.requests().empty());
}

TEST(SubstituteDmsTest, ScriptedWireFaultsReachTheClient) {
  struct Case {
    std::string name;
    std::vector<Answer> script;  // for the route Other
    CURLcode code;
    long status;
    std::string body;
  };
  // The truncated row announces ten bytes but sends four before the connection ends, so the client
  // keeps 0123 and reports a partial file. A dropped connection yields no byte at all and hence no
  // status. The redirect needs two scripted answers because its target also falls under
  // Route::Other.
  const Case cases[] = {
      {"gzip", {{.body = "Hallo gzip", .gzip = true}}, CURLE_OK, 200, "Hallo gzip"},
      {"corrupt gzip",
       {{.body = "Hallo", .gzip = true, .corruptGzip = true}},
       CURLE_BAD_CONTENT_ENCODING,
       200,
       ""},
      {"truncated", {{.body = "0123456789", .truncateAfter = 4}}, CURLE_PARTIAL_FILE, 200, "0123"},
      {"dropped", {{.drop = true}}, CURLE_GOT_NOTHING, 0, ""},
      {"redirect",
       {{.redirectTo = "/api/ziel"}, {.status = 200, .body = "angekommen"}},
       CURLE_OK,
       200,
       "angekommen"},
      {"no content", {{.status = 204, .body = "ignored"}}, CURLE_OK, 204, ""},
  };
  for (const Case& c : cases) {
    subdms::SubstituteDms dms;
    for (const Answer& answer : c.script) dms.enqueue(Route::Other, answer);
    Reply reply =
        fetch({.url = dms.url() + "/api/fault", .decodeGzip = true, .followRedirects = true});
    EXPECT_EQ(reply.code, c.code) << c.name << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // After the other errors the body is not compared: how much a failed decoder has passed on by
    // then is no fixed rule.
    if (c.code == CURLE_OK || c.code == CURLE_PARTIAL_FILE) {
      EXPECT_EQ(reply.body, c.body) << c.name;
    }
  }
  subdms::SubstituteDms dms;
  dms.enqueue(Route::Other, {.body = "x", .gzip = true});
  Reply raw = fetch({.url = dms.url() + "/api/fault"});
  EXPECT_NE(raw.headers.find("Content-Encoding: gzip"), std::string::npos);
  EXPECT_TRUE(raw.body.starts_with("\x1f\x8b")) << "sent gzip-encoded although not asked for";
}

// Waits until the DMS has received n requests of route.
bool awaitRequests(const subdms::SubstituteDms& dms, Route route, size_t n) {
  // The DMS counts a request on arrival, before a scripted delay has run out. The tests with
  // delays depend on that: with a delay of 60 s a count taken after the answer would never come
  // within these 5 s.
  for (auto deadline = Clock::now() + 5s; Clock::now() < deadline;) {
    if (dms.count(route) >= n) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

TEST(SubstituteDmsTest, DelayHoldsBackOnlyItsOwnConnection) {
  subdms::SubstituteDms dms;
  dms.enqueue(Route::Other, {.body = "langsam", .delay = 1500ms});
  Reply slow;
  auto slowStart = Clock::now();
  Clock::duration slowTook{};
  std::thread slowClient([&] {
    slow = fetch({.url = dms.url() + "/api/langsam"});
    slowTook = Clock::now() - slowStart;
  });
  // Without this wait the fast request could be finished before the delay has even begun, and the
  // test would prove nothing.
  ASSERT_TRUE(awaitRequests(dms, Route::Other, 1));
  auto fastStart = Clock::now();
  Reply fast = fetch({.url = dms.url() + "/api/classifyAttributes"});
  auto fastTook = Clock::now() - fastStart;
  // The thread writes slow and slowTook, so both may be read only after the join.
  slowClient.join();
  EXPECT_EQ(fast.status, 401);
  EXPECT_LT(fastTook, 1000ms);
  EXPECT_EQ(slow.body, "langsam");
  EXPECT_GE(slowTook, 1500ms);
  EXPECT_EQ(dms.connectionsAccepted(), 2u);
}

TEST(SubstituteDmsTest, StoppingEndsConnectionsWaitingInADelay) {
  auto dms = std::make_unique<subdms::SubstituteDms>();
  dms->enqueue(Route::Other, {.body = "nie", .delay = 60s});
  // The URL is copied out first because the client thread runs on while the DMS is being destroyed
  // and must not touch it.
  std::string url = dms->url() + "/api/warten";
  Reply waiting;
  std::thread client([&] { waiting = fetch({.url = url}); });
  ASSERT_TRUE(awaitRequests(*dms, Route::Other, 1));
  auto stopStart = Clock::now();
  // The destructor has to wake the connection from its 60 s delay and close it. The client then
  // sees an end without a single byte of an answer, which libcurl reports as CURLE_GOT_NOTHING.
  dms.reset();
  EXPECT_LT(Clock::now() - stopStart, 5s);
  client.join();
  EXPECT_EQ(waiting.code, CURLE_GOT_NOTHING);
}

std::vector<int64_t> hitIds(const std::string& body) {
  std::vector<int64_t> ids;
  boost::json::value hits = boost::json::parse(body);
  for (const auto& hit : hits.as_array()) {
    ids.push_back(hit.as_object().at("docId").as_int64());
  }
  return ids;
}

// All lines must match, and each compares the whole value, so Müller alone finds nothing. Ignoring
// case includes the umlauts. An empty list sets no condition and finds every document; an unknown
// attribute finds none, while an unknown operator or a malformed body is a 400.
TEST(SubstituteDmsTest, BuiltinSearchMatchesEveryLineIgnoringCase) {
  subdms::SubstituteDms dms(sampleOptions());
  Curl client;
  ASSERT_EQ(client.perform(post(dms.url() + kGoodLogin)).status, 200);
  // The parts are joined without JSON escaping, so they must contain no quotes or backslashes.
  auto line = [](std::string key, std::string op, std::string value) {
    return R"({"classifyAttribut":")" + key + R"(","searchOperator":")" + op +
           R"(","searchValue":")" + value + R"("})";
  };
  struct Case {
    std::string body;
    long status;
    std::vector<int64_t> ids;
  };
  const Case cases[] = {
      {"[" + line("LIEFERANT", "=", "müller gmbh") + "]", 200, {1001, 1002}},
      {"[" + line("LIEFERANT", "=", "Müller GmbH") + "," + line("ERP_BELEGNR", "=", "ls001") + "]",
       200,
       {1002}},
      {"[" + line("LIEFERANT", "=", "Müller") + "]", 200, {}},
      {"[" + line("UNBEKANNT", "=", "RE001") + "]", 200, {}},
      {"[]", 200, {1001, 1002, 1003}},
      {"[" + line("LIEFERANT", "like", "M%") + "]", 400, {}},
      {R"([{"classifyAttribut":"LIEFERANT"}])", 400, {}},
      {"{}", 400, {}},
      {"", 400, {}},
  };
  for (const Case& c : cases) {
    Reply reply = client.perform(post(dms.url() + "/api/searchDocuments", c.body));
    EXPECT_EQ(reply.status, c.status) << c.body << " -> " << reply.body;
    if (c.status == 200) {
      EXPECT_EQ(hitIds(reply.body), c.ids) << c.body;
    }
  }
  Reply one = client.perform(
      post(dms.url() + "/api/searchDocuments", "[" + line("ERP_BELEGNR", "=", "RE002") + "]"));
  EXPECT_EQ(
      one.body,
      R"([{"docId":1003,"classifyAttributes":{"ERP_BELEGNR":"RE002","LIEFERANT":"Schulz KG"}}])");
}

// Pages count from 1, so page 0 is as absent as page 3 of a document with two. A number that
// matches nothing gives 404, text in its place 400. The stored bytes come back unchanged whatever
// the height.
TEST(SubstituteDmsTest, BuiltinThumbnailServesStoredPages) {
  subdms::SubstituteDms dms(sampleOptions());
  Curl client;
  ASSERT_EQ(client.perform(post(dms.url() + kGoodLogin)).status, 200);
  struct Case {
    std::string method;
    std::string path;
    long status;
    std::string contentType;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "1001/page/1/height/1080", 200, "image/png", kPng + "1"},
      {"GET", "1001/page/2/height/1080", 200, "image/jpeg", kJpeg + "2"},
      {"GET", "1001/page/3/height/1080", 404, "text/plain", "Seite nicht gefunden"},
      {"GET", "1001/page/0/height/1080", 404, "text/plain", "Seite nicht gefunden"},
      {"GET", "1003/page/1/height/1080", 404, "text/plain", "Seite nicht gefunden"},
      {"GET", "9/page/1/height/1080", 404, "text/plain", "Seite nicht gefunden"},
      {"GET", "1001/page/x/height/1080", 400, "text/plain", "Ungültiger Pfad"},
      {"HEAD", "1002/page/1/height/1080", 200, "image/png", ""},
      {"POST", "1002/page/1/height/1080", 405, "text/plain", "Methode nicht erlaubt"},
  };
  for (const Case& c : cases) {
    Reply reply =
        client.perform({.method = c.method, .url = dms.url() + "/api/thumbnail/" + c.path});
    EXPECT_EQ(reply.code, CURLE_OK) << c.path;
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path;
    EXPECT_NE(reply.headers.find("Content-Type: " + c.contentType), std::string::npos) << c.path;
    EXPECT_EQ(reply.body, c.body) << c.method << " " << c.path;
  }
  Reply head =
      client.perform({.method = "HEAD", .url = dms.url() + "/api/thumbnail/1002/page/1/height/5"});
  EXPECT_EQ(head.contentLength, static_cast<curl_off_t>(kPng.size() + 1));
  // Login, errors and HEAD answers all shared one connection. That works only if each answer is
  // framed correctly: a body sent after a HEAD would be read as the start of the next answer.
  EXPECT_EQ(dms.connectionsAccepted(), 1u);
}

TEST(SubstituteDmsTest, HttpsServesASelfSignedCertificateForLocalhost) {
  subdms::Options options = sampleOptions();
  options.https = true;
  subdms::SubstituteDms dms(std::move(options));
  ASSERT_TRUE(dms.url().starts_with("https://127.0.0.1:"));
  std::string localhost = "https://localhost:" + std::to_string(dms.port());

  Reply unverified = fetch(post(dms.url() + kGoodLogin));
  EXPECT_EQ(unverified.code, CURLE_OK) << curl_easy_strerror(unverified.code);
  EXPECT_EQ(unverified.status, 200);
  // The certificate serves as its own authority and must be valid for both the name and the
  // address, since host checking is on.
  for (const std::string& base : {localhost, dms.url()}) {
    Request trusted = post(base + kGoodLogin);
    trusted.verifyPeer = true;
    trusted.caPem = dms.certificatePem();
    Reply reply = fetch(trusted);
    EXPECT_EQ(reply.code, CURLE_OK) << base << ": " << curl_easy_strerror(reply.code);
    EXPECT_EQ(reply.status, 200) << base;
  }
  // Without the PEM text the client falls back on its default authorities and refuses, so the
  // successes above came from the supplied certificate.
  Request untrusted = post(localhost + kGoodLogin);
  untrusted.verifyPeer = true;
  EXPECT_EQ(fetch(untrusted).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST(SubstituteDmsTest, ProxyTunnelsConnectAndForwardsAbsoluteRequests) {
  subdms::Options tlsOptions = sampleOptions();
  tlsOptions.https = true;
  subdms::SubstituteDms tlsDms(std::move(tlsOptions));
  subdms::SubstituteDms plainDms(sampleOptions());
  // The client passes the name dms.example to the proxy unresolved, and the proxy's map leads it
  // to loopback. An https request goes through a CONNECT tunnel, a plain one is sent to the proxy
  // with its full URL.
  subdms::RecordingProxy proxy(subdms::RecordingProxy::HostMap{{"dms.example", "127.0.0.1"}});
  const std::string tlsHost = "dms.example:" + std::to_string(tlsDms.port());
  const std::string plainHost = "dms.example:" + std::to_string(plainDms.port());

  Request login = post("https://" + tlsHost + kGoodLogin);
  login.proxy = proxy.url();
  Reply tunnelled = fetch(login);
  EXPECT_EQ(tunnelled.code, CURLE_OK) << curl_easy_strerror(tunnelled.code);
  EXPECT_EQ(tunnelled.status, 200);

  Curl client;
  Request attributes{.url = "http://" + plainHost + "/api/classifyAttributes?x=1",
                     .proxy = proxy.url()};
  EXPECT_EQ(client.perform(attributes).status, 401);
  EXPECT_EQ(client.perform(attributes).status, 401);
  Reply unknown = client.perform({.url = "http://nowhere.invalid/", .proxy = proxy.url()});
  EXPECT_EQ(unknown.status, 502);

  // The log is in order of arrival. For the tunnel it holds only host and port, because the login
  // inside is encrypted.
  std::vector<std::string> expected = {
      "CONNECT " + tlsHost, "GET http://" + plainHost + "/api/classifyAttributes?x=1",
      "GET http://" + plainHost + "/api/classifyAttributes?x=1", "GET http://nowhere.invalid/"};
  EXPECT_EQ(proxy.seen(), expected);
  auto forwarded = plainDms.requests();
  ASSERT_EQ(forwarded.size(), 2u);
  // The proxy cuts the full URL down to path and query but keeps the Host header with its port.
  // The header meant for the proxy itself is not passed on.
  EXPECT_EQ(forwarded[0].target, "/api/classifyAttributes?x=1");
  EXPECT_EQ(forwarded[0].header("Host"), plainHost);
  EXPECT_FALSE(forwarded[0].hasHeader("Proxy-Connection"));
  EXPECT_EQ(tlsDms.count(Route::Login), 1u);
}

TEST(SubstituteDmsTest, DataReadsTheDirectoryAndNamesWhatIsWrong) {
  testsupport::TempDir dir;
  dir.write("attributes.json", R"({"ERP_BELEGNR": "Erp BelegNr", "PRUEF": "Prüfstatus"})");
  dir.write("documents.json", R"([
    {"id": 7, "attributes": {"ERP_BELEGNR": "RE7", "BETRAG": 125}, "pages": ["a.png", "b.jpg"]},
    {"id": 8, "attributes": {}, "pages": []}])");
  dir.write("a.png", kPng + "a");
  dir.write("b.jpg", kJpeg + "b");
  auto data = subdms::Data::read(dir.path());
  ASSERT_TRUE(data) << data.error();
  EXPECT_EQ(data->attributes.at("PRUEF"), "Prüfstatus");
  ASSERT_EQ(data->documents.size(), 2u);
  EXPECT_EQ(data->documents[0].id, 7);
  // A whole number in the JSON is accepted and turned into text. 12.5 is among the faults below.
  EXPECT_EQ(data->documents[0].attributes.at("BETRAG"), "125");
  ASSERT_EQ(data->documents[0].pages.size(), 2u);
  EXPECT_EQ(data->documents[0].pages[1].bytes, kJpeg + "b");

  struct Case {
    std::string documents;
    std::string mentioned;
  };
  const Case faults[] = {
      {R"([{"id": 1, "pages": ["fehlt.png"]}])", "fehlt.png"},
      {R"([{"id": "1"}])", "\"id\""},
      {R"([{"id": 1, "attributes": {"BETRAG": 12.5}}])", "BETRAG"},
      {R"({"id": 1})", "not a JSON array"},
      {R"([{"id": 1},)", "documents.json"},
  };
  // Only documents.json is replaced and the other files stay valid, so the fault must come from
  // it. Each message has to name what is wrong: the missing page, the key, the attribute or the
  // file.
  for (const Case& c : faults) {
    dir.write("documents.json", c.documents);
    auto broken = subdms::Data::read(dir.path());
    ASSERT_FALSE(broken) << c.documents;
    EXPECT_NE(broken.error().find(c.mentioned), std::string::npos) << broken.error();
  }
}

// The demo program as a child with its stdout on a pipe.
class DemoProgram {
 public:
  // argv points into the strings of args, so args must not change between filling argv and the
  // spawn. If the pipe or the spawn fails, pid_ stays or becomes -1, and the destructor then has
  // no process to kill.
  explicit DemoProgram(std::vector<std::string> args) {
    args.insert(args.begin(), TARVIK_DEMO_DMS_BINARY);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its copy of the write end. Otherwise the pipe would never report its
    // end when the child exits without a line, and firstLine() would wait for its timeout.
    close(fds[1]);
    stdout_ = fds[0];
  }
  ~DemoProgram() {
    if (pid_ > 0) {
      // The wait after the kill keeps the child from staying behind as a zombie. stop() sets pid_
      // to -1 so that a process id already collected, which the system may have given to another
      // process, is not signalled here.
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdout_ >= 0) close(stdout_);
  }

  // The first line on stdout, or "" when none came within 10 s.
  std::string firstLine() {
    std::string line;
    char c;
    while (line.find('\n') == std::string::npos) {
      pollfd ready{stdout_, POLLIN, 0};
      if (poll(&ready, 1, 10000) <= 0 || read(stdout_, &c, 1) != 1) return "";
      line += c;
    }
    line.pop_back();
    return line;
  }

  // Sends signal (0: none) and returns the exit status, or -1.
  int stop(int signal) {
    // With 0 this waits for the program to end by itself and has no time limit, so it suits only
    // arguments that make the program exit. Death by a signal gives -1, so a 0 after SIGTERM means
    // that the program handled it and ended normally.
    if (signal != 0) kill(pid_, signal);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
};

TEST(SubstituteDmsTest, DemoProgramServesItsDataUntilTerminated) {
  testsupport::TempDir dir;
  dir.write("attributes.json", R"({"ERP_BELEGNR": "Erp BelegNr"})");
  dir.write("documents.json",
            R"([{"id": 5, "attributes": {"ERP_BELEGNR": "RE5"}, "pages": ["p.png"]}])");
  dir.write("p.png", kPng + "p");
  // Port 0 lets the system pick a free port, so the test learns the address only from the first
  // line on stdout. Options are given in both forms, with an equals sign and as two arguments.
  DemoProgram program({"--data", dir.path().string(), "--listen", "127.0.0.1:0", "--user=anna",
                       "--pass", "geheim wort", "--apikey", "k&1", "--session-seconds", "60"});
  std::smatch match;
  std::string ready = program.firstLine();
  ASSERT_TRUE(std::regex_match(ready, match,
                               std::regex("demo DMS listening on (http://127\\.0\\.0\\.1:[0-9]+)")))
      << ready;
  std::string url = match[1];
  Curl client;
  EXPECT_EQ(client.perform(post(url + kGoodLogin)).status, 200);
  Reply page = client.perform({.url = url + "/api/thumbnail/5/page/1/height/1080"});
  EXPECT_EQ(page.body, kPng + "p");
  EXPECT_EQ(program.stop(SIGTERM), 0);

  struct Case {
    std::vector<std::string> args;
    int exitStatus;
  };
  // Status 2 stands for arguments that cannot be used, such as an address without a port, and 1
  // for good arguments whose data directory does not exist.
  const Case failures[] = {
      {{"--bogus"}, 2},
      {{"--listen", "127.0.0.1"}, 2},
      {{"--data", (dir.path() / "fehlt").string(), "--listen", "127.0.0.1:0"}, 1},
      {{"--help"}, 0},
  };
  for (const Case& c : failures) {
    DemoProgram failing(c.args);
    EXPECT_EQ(failing.stop(0), c.exitStatus) << c.args[0];
  }
}

}  // namespace
