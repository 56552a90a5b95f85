// The real viewer program on raw sockets, with the inputs that differential
// testing of HTTP servers has shown to split one request into two somewhere:
// odd chunk sizes, odd Content-Length fields, Content-Length beside
// Transfer-Encoding, control bytes in field values. Each must be refused on
// its own (one error answer, then the connection closes), so that a proxy in
// front that reads the bytes differently can never smuggle a second request
// through. Also: slow and idle connections by the thousand, oversized and
// odd requests.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testing/substitute_dms.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

const std::string kPage = std::string("\x89PNG\r\n\x1a\n", 8) + "page image";

// One viewer in front of one substitute DMS for the whole suite: starting
// the program is the slow part, and no test changes either of them.
class HttpVectors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    subdms::Options options;
    options.data.attributes = {{"ERP_BELEGNR", "Erp BelegNr"}};
    options.data.documents = {{17, {{"ERP_BELEGNR", "RE001"}}, {{kPage}}},
                              {23, {{"ERP_BELEGNR", "RE002"}}, {{kPage}}}};
    options.credentials.apiKey = "vector-key";
    dms = new subdms::SubstituteDms(std::move(options));
    viewer = new ViewerProcess({.args = {"-apikey=vector-key", "-host=" + dms->hostPort()}});
  }
  static void TearDownTestSuite() {
    delete viewer;
    delete dms;
  }
  void SetUp() override { ASSERT_TRUE(viewer->ready()) << viewer->stderrText(); }

  static uint16_t port() { return viewer->port(); }

  static subdms::SubstituteDms* dms;
  static ViewerProcess* viewer;
};

subdms::SubstituteDms* HttpVectors::dms = nullptr;
ViewerProcess* HttpVectors::viewer = nullptr;

// A complete request that, if it were ever taken from the bytes behind a
// refused request, would reach the DMS for a page image.
const std::string kSmuggled = "GET /thumb?doc=23 HTTP/1.1\r\nHost: x\r\n\r\n";

std::string post(const std::string& fields, const std::string& body) {
  return "POST /thumb?doc=17 HTTP/1.1\r\nHost: x\r\n" + fields + "\r\n" + body;
}

TEST_F(HttpVectors, FramingVectorsAreRefusedAndNeverReadAsTwoRequests) {
  struct Case {
    std::string name;
    std::string bytes;  // kSmuggled follows them
    int minStatus = 400, maxStatus = 499;
  };
  const Case cases[] = {
      {"chunk size with an underscore", post("Transfer-Encoding: chunked\r\n", "0_2e\r\n\r\n")},
      {"chunk size line ended by a bare line feed",
       post("Transfer-Encoding: chunked\r\n", "5\nhello\r\n0\r\n\r\n")},
      {"chunk size in upper-case hex with a bare line feed after the last chunk",
       post("Transfer-Encoding: chunked\r\n", "A\r\n0123456789\r\n0\n\r\n")},
      {"blank before the colon", post("Content-Length : 34\r\n", "")},
      {"hexadecimal length", post("Content-Length: 0x10\r\n", "")},
      {"negative length", post("Content-Length: -1\r\n", "")},
      {"two different lengths", post("Content-Length: 0\r\nContent-Length: 39\r\n", "")},
      {"two lengths in one field", post("Content-Length: 0, 39\r\n", "")},
      {"length, then chunked",
       post("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n")},
      {"chunked, then length",
       post("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", "0\r\n\r\n")},
      {"chunked twice",
       post("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n")},
      {"NUL in a field value", post(std::string("X-Note: a\0b\r\n", 13), "")},
      {"bare carriage return in a field value", post("X-Note: a\rb\r\n", "")},
      {"bare carriage return ending a field", post("X-Note: a\rContent-Length: 5\r\n", "")},
      // HTTP/1.0 knows no transfer codings; a proxy may take this body for
      // the next request.
      {"transfer coding in HTTP/1.0",
       "POST /thumb?doc=17 HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"},
      // Codings other than chunked cannot be framed: not implemented (501),
      // as the standard asks, and never taken as a request without body
      // (which would serve the bytes behind it as the next request).
      {"unknown transfer coding", post("Transfer-Encoding: xchunked\r\n", ""), 501, 501},
      {"chunked not last", post("Transfer-Encoding: chunked, identity\r\n", ""), 501, 501},
  };
  for (const auto& c : cases) {
    const size_t thumbnailsBefore = dms->count(subdms::Route::Thumbnail);
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.bytes + kSmuggled)) << c.name;
    HttpResponse answer = readResponse(conn);
    EXPECT_GE(answer.status, c.minStatus) << c.name << ": " << answer.error;
    EXPECT_LE(answer.status, c.maxStatus) << c.name << ": " << answer.error;
    EXPECT_EQ(answer.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.readUntilClosed()) << c.name;
    EXPECT_EQ(conn.buffered(), "") << c.name << ": a second answer followed";
    EXPECT_EQ(dms->count(subdms::Route::Thumbnail), thumbnailsBefore)
        << c.name << ": the bytes behind the refused request were served";
  }
  EXPECT_EQ(httpGet(port(), "/thumb?doc=17").status, 200);
}

// The same framings written correctly are served, so the refusals above are
// about the framing and not about the features.
TEST_F(HttpVectors, CorrectFramingsAreServedInOrder) {
  RawConnection conn(port());
  ASSERT_TRUE(conn.send(post("Transfer-Encoding: chunked\r\n", "5;ext=1\r\nhello\r\n0\r\n\r\n") +
                        post("Content-Length: 3\r\n", "abc") +
                        post("Content-Length: 3, 3\r\n", "abc") + kSmuggled));
  for (const int status : {200, 200, 200, 200}) {
    HttpResponse answer = readResponse(conn);
    EXPECT_EQ(answer.status, status) << answer.error;
    EXPECT_EQ(answer.body, kPage);
  }
}

TEST_F(HttpVectors, OddRequestsGetACleanAnswer) {
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    std::string bodyHas = "";  // "" to check nothing
    bool closes = false;       // refused by the server, which then closes
  };
  const std::string longValue(300 * 1000, 'A');
  const Case cases[] = {
      {"invalid method", "G\x01T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"method with a blank", "GE T / HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"invalid escape in the path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "", true},
      {"NUL in the path", std::string("GET /a\0 HTTP/1.1\r\nHost: x\r\n\r\n", 29), 400, "", true},
      {"NUL in a field name", std::string("GET / HTTP/1.1\r\nHost: x\r\nX\0: 1\r\n\r\n", 34), 400,
       "", true},
      {"oversized field", formatRequest("GET", "/", {{"X-Big", std::string(2 << 20, 'h')}}), 431,
       "", true},
      {"oversized query", formatRequest("GET", "/?Erp+BelegNr=" + std::string(2 << 20, 'q')), 431,
       "", true},
      // The query decoder drops what it cannot decode; the page says so.
      {"invalid escape in the query", formatRequest("GET", "/?Erp+BelegNr=%zz"), 200,
       "Keine Suchkriterien angegeben."},
      {"escaped NUL in the query", formatRequest("GET", "/?Erp+BelegNr=%00"), 200,
       "Kein Beleg gefunden."},
      {"escaped NUL as document id", formatRequest("GET", "/thumb?doc=17%00"), 400,
       "Parameter doc fehlt"},
      {"long query", formatRequest("GET", "/?Erp+BelegNr=" + longValue), 200,
       "Kein Beleg gefunden."},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.bytes)) << c.name;
    HttpResponse answer = readResponse(conn);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.error;
    if (!c.bodyHas.empty()) {
      EXPECT_NE(answer.body.find(c.bodyHas), std::string::npos) << c.name;
    }
    if (c.closes) {
      EXPECT_EQ(answer.header("Connection"), "close") << c.name;
      EXPECT_TRUE(conn.readUntilClosed()) << c.name;
    }
  }
  EXPECT_EQ(httpGet(port(), "/thumb?doc=17").status, 200);
  for (const auto& line : viewer->stderrLines()) {
    EXPECT_EQ(line.find("panic"), std::string::npos) << line;
  }
}

// Raises the open-file limit of this process to its hard limit.
void allowManyDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

size_t descriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  return static_cast<size_t>(limit.rlim_cur);
}

TEST_F(HttpVectors, SlowAndIdleConnectionsDoNotHoldUpOtherClients) {
  constexpr size_t kIdle = 1000;
  constexpr size_t kSlow = 1000;
  allowManyDescriptors();
  if (descriptorLimit() < kIdle + kSlow + 100) GTEST_SKIP() << "too few file descriptors";

  std::vector<std::unique_ptr<RawConnection>> idle, slow;
  for (size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  for (size_t i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(slow.back()->connected()) << i;
  }

  // Connections are accepted in order: once this answer is here, the server
  // has taken all of the held connections.
  ASSERT_EQ(httpGet(port(), "/thumb?doc=17").status, 200);

  // The slow clients send their header one byte per round and never end it.
  const std::string header =
      "GET /?Erp+BelegNr=RE001 HTTP/1.1\r\nHost: x\r\nX-Slow: " + std::string(4096, 's');
  std::atomic<bool> done{false};
  std::atomic<size_t> rounds{0};
  std::thread trickle([&] {
    for (size_t at = 0; !done && at < header.size(); ++at) {
      for (auto& conn : slow) conn->send(std::string_view(&header[at], 1));
      ++rounds;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // Meanwhile other clients are answered as if nothing else were going on.
  std::chrono::milliseconds slowest{0};
  for (int i = 0; i < 20; ++i) {
    const auto start = Clock::now();
    HttpResponse page = httpGet(port(), i % 2 == 0 ? "/?Erp+BelegNr=RE001" : "/thumb?doc=17");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    slowest = std::max(slowest, took);
    ASSERT_EQ(page.status, 200) << page.error;
  }
  done = true;
  trickle.join();
  EXPECT_GT(rounds.load(), 0u);
  EXPECT_LT(slowest, std::chrono::milliseconds(3000));
  std::printf("slowest of 20 answers beside %zu held connections: %lld ms\n", kIdle + kSlow,
              static_cast<long long>(slowest.count()));

  // Every held connection is still open: none was dropped to make room.
  size_t ended = 0;
  for (auto* group : {&idle, &slow}) {
    for (auto& conn : *group) {
      conn->readSome(std::chrono::milliseconds(0));
      ended += conn->peerClosed() || !conn->buffered().empty() ? 1 : 0;
    }
  }
  EXPECT_EQ(ended, 0u);
}

}  // namespace
