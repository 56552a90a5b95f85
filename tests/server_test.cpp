// The HTTP server and the router in-process, with tiny handlers, over real
// loopback sockets; and the routes of the real program.
#include "httpd/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <future>
#include <regex>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "httpd/router.h"
#include "tests/in_process_server.h"
#include "tests/support/http_client.h"
#include "tests/support/raw_socket.h"
#include "tests/support/viewer_process.h"
#include "tests/support/wait.h"

namespace httpd {
namespace {

using namespace testsupport;

// A handler that answers at once, made from a plain function.
Handler atOnce(std::function<void(ResponseWriter&, const Request&)> answer) {
  // The answer runs to its end on the first resume. co_return is what makes the lambda a
  // coroutine, and the captured function lives in the closure, not in the coroutine frame, so the
  // Handler must outlive every task it has started.
  return [answer = std::move(answer)](ResponseWriter& w, const Request& r) -> runtime::Task<void> {
    answer(w, r);
    co_return;
  };
}

// Waits on the handler's loop without blocking it.
runtime::Task<void> pause(std::chrono::milliseconds duration) {
  // The timer takes the executor of the coroutine that awaits it. While it runs, the coroutine is
  // suspended and its thread is free for other connections, which a sleep_for here would hold up.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// Answers "<name> <method> <path> ?<rawQuery>" as plain text.
Handler echo(std::string name) {
  // The name is captured by copy because the handler outlives this call. The answer shows the path
  // as the server decoded it beside the query as it was sent, so one string comparison checks
  // handler, method, path and query together.
  return atOnce([name](ResponseWriter& w, const Request& r) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.write(name + " " + r.method + " " + r.path + " ?" + r.rawQuery);
  });
}

// A test calls start() or startRouted() once before it asks for port(). The ASSERT inside start()
// returns from start() alone, so after a failed start the test body still runs on.
class ServerTest : public ::testing::Test {
 protected:
  // Serves handler on 127.0.0.1 and a free port.
  void start(Handler handler) { ASSERT_TRUE(served.start(std::move(handler))); }
  // The routes as the program registers them, with echo handlers.
  void startRouted() {
    // Both "/Tarvik" and "/" answer as "viewer", so a body tells the thumbnail route from the rest
    // but not which of these two patterns matched.
    router.handle("/Tarvik", echo("viewer"));
    router.handle("/thumb", echo("thumb"));
    router.handle("/", echo("viewer"));
    start(router.handler());
  }
  // Has a meaning only after a successful start, since the free port is chosen then.
  uint16_t port() const { return served.port(); }

  Router router;
  InProcessServer served;  // declared after router: it stops before the routes go
};

// Writes the target into the request line exactly as given, so that escapes, dots and absolute
// URLs reach the server unaltered. Each call uses a connection of its own.
std::string get(uint16_t port, const std::string& target) {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n";
  RawConnection conn(port);
  conn.send(request);
  return readResponse(conn).body;
}

TEST_F(ServerTest, OnlyTheExactPathThumbReachesTheThumbnailHandler) {
  startRouted();
  struct Case {
    std::string target;
    std::string want;
  };
  // Matching is exact and case-sensitive: a trailing slash, a longer name or a capital T falls
  // through to the viewer. %74 is the letter t, so "/%74humb" arrives as "/thumb". An absolute
  // target loses scheme and host before it is matched, and queries keep their escapes.
  const Case cases[] = {
      {"/thumb?doc=1&page=2", "thumb GET /thumb ?doc=1&page=2"},
      {"/%74humb?doc=1", "thumb GET /thumb ?doc=1"},  // matching uses the decoded path
      {"/thumb/", "viewer GET /thumb/ ?"},
      {"/thumb/x", "viewer GET /thumb/x ?"},
      {"/Thumb", "viewer GET /Thumb ?"},
      {"/thumbs", "viewer GET /thumbs ?"},
      {"/Tarvik?Erp+BelegNr=RE001", "viewer GET /Tarvik ?Erp+BelegNr=RE001"},
      {"/Tarvik/x", "viewer GET /Tarvik/x ?"},
      {"/favicon.ico", "viewer GET /favicon.ico ?"},
      {"/", "viewer GET / ?"},
      {"/?a=%26&b", "viewer GET / ?a=%26&b"},
      {"http://host.example/thumb?doc=3", "thumb GET /thumb ?doc=3"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(port(), c.target), c.want) << c.target;

  // Every method reaches the handler.
  EXPECT_EQ(httpRequest(port(), "POST", "/thumb?doc=5", {}, "x").body, "thumb POST /thumb ?doc=5");
  // There is no route for "/x", so this also shows that "/" catches what the other patterns leave.
  EXPECT_EQ(httpRequest(port(), "DELETE", "/x").body, "viewer DELETE /x ?");
}

TEST_F(ServerTest, UncleanPathsAreRedirectedToTheirCleanFormOnTheSameHost) {
  startRouted();
  struct Case {
    std::string target;
    std::string location;
  };
  // A Location starting with two slashes would send the browser to another host, so slashes are
  // merged, including decoded ones: "/%2F%2Fevil.example/." becomes "///evil.example/.", then
  // "/evil.example". Backslash, CR and LF are escaped again on output. Surplus ".." steps stop at
  // the root, a final "/./" keeps its slash while "/." drops it, and the query is copied without
  // cleaning.
  const Case cases[] = {
      {"/a/../thumb?doc=1&page=2", "/thumb?doc=1&page=2"},
      {"/./x", "/x"},
      {"//x", "/x"},
      {"/x//y", "/x/y"},
      {"/x/./", "/x/"},
      {"/x/..", "/"},
      {"/x/../../..", "/"},
      {"/Tarvik/.?q=1", "/Tarvik?q=1"},
      {"//evil.example/..", "/"},
      {"//evil.example/x/..", "/evil.example"},
      {"/%2F%2Fevil.example/.", "/evil.example"},
      {"/%5Cevil.example/./x", "/%5Cevil.example/x"},
      {"/%0D%0ASet-Cookie:%20a=b/./", "/%0D%0ASet-Cookie:%20a=b/"},
      {"/%C3%A4/./", "/%C3%A4/"},
      {"/a/../b?x=%0D%0A&y=%2F..", "/b?x=%0D%0A&y=%2F.."},
  };
  for (const auto& c : cases) {
    HttpResponse r = httpGet(port(), c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    // Guards the %0D%0A case: written out decoded, those bytes would end the Location line and
    // begin a Set-Cookie field.
    EXPECT_EQ(r.count("Set-Cookie"), 0u);
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  }

  // The target is repeated inside HTML, so & and < have to come out as entities in the body.
  HttpResponse get = httpGet(port(), "/a/../thumb?doc=1&x=<");
  EXPECT_EQ(get.body, "<a href=\"/thumb?doc=1&amp;x=&lt;\">Moved Permanently</a>.\n\n");
  HttpResponse head = httpRequest(port(), "HEAD", "/a/../thumb");
  EXPECT_EQ(head.status, 301);
  EXPECT_EQ(head.header("Content-Type"), "text/html; charset=utf-8");
  // A POST is redirected like the others but gets neither a body nor a Content-Type, unlike GET,
  // which has both, and HEAD, which has the type.
  HttpResponse post = httpRequest(port(), "POST", "/a/../thumb", {}, "x");
  EXPECT_EQ(post.status, 301);
  EXPECT_EQ(post.header("Location"), "/thumb");
  EXPECT_EQ(post.header("Content-Type"), "");
  EXPECT_EQ(post.body, "");
}

TEST_F(ServerTest, AnswersCarryContentLengthAndDate) {
  // The handler sets a wrong length and a value with a line break. The server must count the three
  // bytes itself and send one Content-Length, and must turn CR and LF into one space each, hence
  // the two spaces expected after "a".
  start(atOnce([](ResponseWriter& w, const Request&) {
    w.setHeader("Content-Type", "text/plain");
    w.setHeader("Content-Length", "999");  // the server frames the answer itself
    w.setHeader("X-Injected", "a\r\nSet-Cookie: evil=1");
    w.write(std::string_view("abc"));
  }));
  HttpResponse r = httpGet(port(), "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), "3");
  EXPECT_EQ(r.count("Content-Length"), 1u);
  EXPECT_EQ(r.body, "abc");
  EXPECT_EQ(r.count("Set-Cookie"), 0u);
  EXPECT_EQ(r.header("X-Injected"), "a  Set-Cookie: evil=1");
  // Checks the shape of the date, with two-digit day and GMT, not whether it is the current time.
  static const std::regex date(
      R"(^(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT$)");
  EXPECT_TRUE(std::regex_match(r.header("Date"), date)) << r.header("Date");
}

TEST_F(ServerTest, LargePiecesArriveWholeAndInOrder) {
  std::string image(1300 * 1000, '\0');
  // The pattern repeats every 251 bytes, a prime, so it does not line up with power-of-two
  // buffers. Byte 0 is 0 but byte 4096 is 58, and a block that is lost, doubled or swapped changes
  // the comparison.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 % 251);
  start(atOnce([&image](ResponseWriter& w, const Request&) {
    w.write(std::string_view("<head>"));
    w.write(std::string(image));
    w.write(std::string_view("<tail>"));
    // An empty piece must neither change the length nor end the answer early.
    w.write(std::string_view(""));
  }));
  HttpResponse r = httpGet(port(), "/");
  ASSERT_EQ(r.status, 200) << r.error;
  // The 12 are the six characters of "<head>" and the six of "<tail>".
  EXPECT_EQ(r.header("Content-Length"), std::to_string(image.size() + 12));
  // Compared inside EXPECT_TRUE so that a failure does not print more than a megabyte of binary
  // data.
  EXPECT_TRUE(r.body == "<head>" + image + "<tail>");
}

TEST_F(ServerTest, HeadGetsTheLengthOfTheGetAnswerAndNoBody) {
  start(echo("h"));
  RawConnection conn(port());
  // Both requests go out in one send, so the second answer follows directly on the header of the
  // first.
  ASSERT_TRUE(conn.send(formatRequest("HEAD", "/x") + formatRequest("GET", "/y")));
  // The flag tells the reader that no body follows although Content-Length is set; otherwise it
  // would wait for 11 bytes or take them from the next answer.
  HttpResponse head = readResponse(conn, true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(std::string("h HEAD /x ?").size()));
  // Had the HEAD answer carried a body, this would read its bytes instead.
  HttpResponse next = readResponse(conn);
  EXPECT_EQ(next.body, "h GET /y ?");
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  start([](ResponseWriter& w, const Request& r) -> runtime::Task<void> {
    // The first request is the slowest. A server that ran pipelined requests side by side would
    // send "/fast" during these 200 ms and break the order.
    if (r.path == "/slow") co_await pause(std::chrono::milliseconds(200));
    w.write(r.path);
  });
  RawConnection conn(port());
  ASSERT_TRUE(conn.send(formatRequest("GET", "/slow") + formatRequest("GET", "/fast") +
                        formatRequest("POST", "/third", {}, "body")));
  EXPECT_EQ(readResponse(conn).body, "/slow");
  EXPECT_EQ(readResponse(conn).body, "/fast");
  EXPECT_EQ(readResponse(conn).body, "/third");
  // Three answered requests, one of them with a body, are no reason to close.
  EXPECT_FALSE(conn.peerClosed());
}

TEST_F(ServerTest, ConnectionStaysOpenUnlessTheClientAsksToClose) {
  start(echo("k"));
  {
    RawConnection conn(port());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(conn.send(formatRequest("GET", "/" + std::to_string(i))));
      HttpResponse r = readResponse(conn);
      EXPECT_EQ(r.body, "k GET /" + std::to_string(i) + " ?");
      // Staying open is the default in HTTP/1.1, so the answer does not mention it.
      EXPECT_EQ(r.header("Connection"), "");
    }
  }
  struct Case {
    std::string request;
    bool closes;
    std::string connectionHeader;
  };
  // In HTTP/1.0 the default is reversed: the connection closes unless the client asks for
  // keep-alive, and the server then has to confirm it in its own header.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\n\r\n", true, "close"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, "keep-alive"},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    ASSERT_TRUE(conn.send(c.request));
    HttpResponse r = readResponse(conn);
    EXPECT_EQ(r.status, 200) << c.request;
    EXPECT_EQ(r.header("Connection"), c.connectionHeader) << c.request;
    // The time is an upper limit where a close is expected, and the whole wait where it is not:
    // the open case passes when 200 ms go by without a close.
    EXPECT_EQ(conn.readUntilClosed(std::chrono::milliseconds(c.closes ? 2000 : 200)), c.closes)
        << c.request;
  }
}

TEST_F(ServerTest, HeadersUpToOneMegabyteAreAcceptedBeyondThat431) {
  // Answering with the size of the query proves that the long target arrived whole, not just that
  // it was accepted.
  start(atOnce(
      [](ResponseWriter& w, const Request& r) { w.write(std::to_string(r.rawQuery.size())); }));
  // A long criteria query in the target, and long header fields.
  const std::string query(1000 * 1000, 'q');
  HttpResponse longTarget = httpGet(port(), "/?" + query);
  EXPECT_EQ(longTarget.status, 200) << longTarget.error;
  EXPECT_EQ(longTarget.body, std::to_string(query.size()));
  HttpResponse longField = httpGet(port(), "/", {{"X-Long", std::string(1000 * 1000, 'h')}});
  EXPECT_EQ(longField.status, 200) << longField.error;

  RawConnection conn(port());
  // The result of send is not checked, because the server may refuse and close before it has taken
  // all the bytes.
  conn.send(formatRequest("GET", "/", {{"X-Long", std::string(1100 * 1024, 'h')}}));
  HttpResponse tooLong = readResponse(conn);
  EXPECT_EQ(tooLong.status, 431) << tooLong.error;
  EXPECT_EQ(tooLong.header("Connection"), "close");
  EXPECT_TRUE(conn.readUntilClosed());
}

TEST_F(ServerTest, MalformedRequestsGetA4xxAndTheConnectionIsClosed) {
  start(echo("ok"));
  struct Case {
    std::string name;
    std::string bytes;
    int status;
  };
  // Errors in syntax or framing give 400, transfer codings the server does not implement give 501,
  // and an unknown expectation gives 417. The case with the NUL byte passes its length, 29,
  // because a string built from the bare literal would end at the NUL.
  const Case cases[] = {
      {"garbage", "GARBAGE\r\n\r\n", 400},
      {"field without colon", "GET / HTTP/1.1\r\nHost: x\r\nBad Header\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", 400},
      {"bad escape in path", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"target without slash", "GET thumb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"opaque target", "GET http:thumb HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"no host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", 400},
      {"bad chunk", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
      // A coding the server cannot frame must not leave the body to be read
      // as the next request.
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       501},
      {"chunked not last", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n",
       501},
      {"transfer coding in HTTP/1.0",
       "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"nul in target", std::string("GET /\0x HTTP/1.1\r\nHost: x\r\n\r\n", 29), 400},
      {"control bytes", "\x01\x02\x03\r\n\r\n", 400},
      {"unknown expectation", "GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    RawConnection conn(port());
    // A valid request follows the malformed one in the same send. An answer to it would show that
    // the server went on parsing after it had lost track of where requests begin.
    ASSERT_TRUE(conn.send(c.bytes + formatRequest("GET", "/after")));
    HttpResponse r = readResponse(conn);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.error;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    EXPECT_TRUE(conn.readUntilClosed()) << c.name;
    EXPECT_EQ(conn.buffered(), "") << c.name << ": nothing may follow the error answer";
  }
  // The server is still there.
  EXPECT_EQ(httpGet(port(), "/").body, "ok GET / ?");
}

TEST_F(ServerTest, ClientThatVanishesMidRequestLeavesTheServerServing) {
  start(echo("ok"));
  // The input is cut at three stages: inside the request line, after 2 of 10 bytes of a body with
  // a length, and after 2 of 5 bytes of a chunk.
  for (std::string partial :
       {"GET / HT", "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab",
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}) {
    RawConnection conn(port());
    conn.send(partial);
    // Closes the sending direction only, so the server sees the end of input while the client can
    // still wait for the server's own close.
    conn.shutdownSend();
    conn.readUntilClosed();
  }
  EXPECT_EQ(httpGet(port(), "/").body, "ok GET / ?");
}

TEST_F(ServerTest, ExpectContinueGetsAnInterimAnswerAndTheBodyIsConsumed) {
  start(echo("e"));
  RawConnection conn(port());
  // Only the header is sent. The body is held back until the interim 100 has arrived, as a client
  // using this expectation does.
  ASSERT_TRUE(conn.send(
      "POST /upload HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  HttpResponse interim = readResponse(conn);
  EXPECT_EQ(interim.status, 100) << interim.error;
  // The body and the next request travel together. Were the five bytes not consumed, the next
  // request line would begin with "helloGET".
  ASSERT_TRUE(conn.send("hello" + formatRequest("GET", "/next")));
  EXPECT_EQ(readResponse(conn).body, "e POST /upload ?");
  EXPECT_EQ(readResponse(conn).body, "e GET /next ?");
}

TEST_F(ServerTest, RequestBodiesAreDiscardedAndAHugeOneClosesTheConnection) {
  start(echo("b"));
  {
    RawConnection conn(port());
    // Covers a body with a length, a chunked body and no body on one connection. Each following
    // answer is right only if the body before it was skipped to the exact byte.
    ASSERT_TRUE(conn.send(formatRequest("POST", "/a", {}, std::string(100000, 'x')) +
                          "POST /b HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n0\r\n\r\n" +
                          formatRequest("GET", "/c")));
    EXPECT_EQ(readResponse(conn).body, "b POST /a ?");
    EXPECT_EQ(readResponse(conn).body, "b POST /b ?");
    EXPECT_EQ(readResponse(conn).body, "b GET /c ?");
  }
  {
    // A chunked body whose pieces arrive cut at every place, one send each.
    RawConnection conn(port());
    // The chunk size is hexadecimal, so "a" announces the ten digits that follow, and the
    // extension after the semicolon has to be ignored.
    const std::string chunked =
        "POST /d HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
        "a;ext=1\r\n0123456789\r\n0\r\n\r\n";
    for (char c : chunked) {
      ASSERT_TRUE(conn.send(std::string(1, c)));
      // The short pause makes it likely that each byte arrives in a read of its own instead of
      // being joined with its neighbours.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(readResponse(conn, false, std::chrono::seconds(5)).body, "b POST /d ?");
  }
  RawConnection conn(port());
  // Sending 4 MiB can block once the server stops reading, so it has a thread of its own while
  // this one reads the answer. The checks until join are EXPECT, not ASSERT: returning early would
  // destroy a joinable thread and end the process.
  std::thread sender(
      [&] { conn.send(formatRequest("POST", "/huge", {}, std::string(4u << 20, 'x'))); });
  HttpResponse r = readResponse(conn);
  EXPECT_EQ(r.body, "b POST /huge ?");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(conn.readUntilClosed());
  // Ends the sending side first, so that a send still in progress cannot keep join waiting.
  conn.shutdownSend();
  sender.join();
}

TEST_F(ServerTest, ASlowRequestDoesNotHoldBackAnotherConnection) {
  // Handler and test share these flags across threads. They are held by shared_ptr because the
  // handler lives in the fixture's server, which is stopped after the locals of the test body are
  // gone.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto released = std::make_shared<std::atomic<bool>>(false);
  start([entered, released](ResponseWriter& w, const Request& r) -> runtime::Task<void> {
    if (r.path == "/slow") {
      *entered = true;
      while (!*released) co_await pause(std::chrono::milliseconds(5));
    }
    w.write(r.path);
  });
  RawConnection slow(port());
  ASSERT_TRUE(slow.send(formatRequest("GET", "/slow")));
  // Without this wait the fast requests might be served before the slow one had started, and the
  // test would prove nothing.
  ASSERT_TRUE(waitFor([&] { return entered->load(); }))
      << "the slow request never reached its handler";
  // The slow request cannot finish until the flag is set below, so a server that handled one
  // request at a time would run into the 5 s limit here.
  for (int i = 0; i < 5; ++i) {
    RawConnection fast(port());
    ASSERT_TRUE(fast.send(formatRequest("GET", "/fast")));
    EXPECT_EQ(readResponse(fast, false, std::chrono::seconds(5)).body, "/fast");
  }
  // The fast answers came; of the slow one nothing may have.
  EXPECT_FALSE(slow.readSome(std::chrono::milliseconds(100)))
      << "answered before its handler was done: " << slow.buffered();
  // Tells an answer still pending from a dropped connection, since both leave nothing to read.
  EXPECT_FALSE(slow.peerClosed());
  *released = true;
  EXPECT_EQ(readResponse(slow).body, "/slow");
}

TEST_F(ServerTest, ManyIdleConnectionsDoNotBlockServing) {
  start(echo("m"));
  std::vector<std::unique_ptr<RawConnection>> idle;
  // These connections send nothing at first. A server that gave each one a blocked worker from a
  // fixed pool would have none left for the request after the loop.
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  EXPECT_EQ(httpGet(port(), "/").body, "m GET / ?");
  // All requests are sent before the first answer is read, so up to 300 are pending at once, each
  // on a connection that had been idle.
  for (auto& conn : idle) conn->send(formatRequest("GET", "/late"));
  for (auto& conn : idle) EXPECT_EQ(readResponse(*conn).body, "m GET /late ?");
}

TEST_F(ServerTest, AHandlerThatThrowsLosesItsConnectionNotTheServer) {
  // The exception is thrown before anything is written and leaves through the coroutine. It may
  // end this one connection but not the loop that serves the others.
  start(atOnce([](ResponseWriter& w, const Request& r) {
    if (r.path == "/throw") throw std::runtime_error("boom");
    w.write(std::string_view("fine"));
  }));
  RawConnection conn(port());
  ASSERT_TRUE(conn.send(formatRequest("GET", "/throw")));
  EXPECT_TRUE(conn.readUntilClosed());
  EXPECT_EQ(httpGet(port(), "/").body, "fine");
}

TEST(Listen, EmptyHostServesIPv4AndIPv6) {
  // Port 0 lets the system pick a free port, which port() can report before serve() runs.
  auto server = Server::listen(":0", echo("dual"));
  ASSERT_TRUE(server) << server.error().text();
  // serve() blocks until close() is called, hence the thread. The ASSERT above comes before the
  // thread exists, so it may still return early.
  std::thread serving([&] { (*server)->serve(); });
  const uint16_t port = (*server)->port();
  EXPECT_EQ(httpGet(port, "/").body, "dual GET / ?");

  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  addr.sin6_port = htons(port);
  // connect is skipped if the socket could not be made. A failure of either counts as a machine
  // without IPv6 loopback.
  bool haveV6 = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (haveV6) {
    std::string request = formatRequest("GET", "/v6");
    EXPECT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
    char buf[512];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // recv gives 0 at the end of the stream and -1 on error; both become an empty string, because
    // -1 converted to a length would be enormous.
    EXPECT_NE(std::string(buf, n > 0 ? n : 0).find("dual GET /v6 ?"), std::string::npos);
  }
  if (fd >= 0) ::close(fd);
  (*server)->close();
  // close() has to come before join, and join before the skip below: GTEST_SKIP returns from the
  // test, and a thread still joinable at that point would end the process.
  serving.join();
  if (!haveV6) GTEST_SKIP() << "no IPv6 loopback here";
}

TEST(Listen, ErrorsNameTheAddress) {
  // Never served, only kept in scope: listening alone occupies the port that the first case then
  // tries to bind.
  auto first = Server::listen("127.0.0.1:0", echo("x"));
  ASSERT_TRUE(first);
  const std::string inUse = "127.0.0.1:" + std::to_string((*first)->port());
  struct Case {
    std::string address;
    std::string wantPrefix;
  };
  // Only the beginning is compared, since the text after "bind: " comes from the system. 70000 is
  // above the highest port, 65535.
  const Case cases[] = {
      {inUse, "listen tcp " + inUse + ": bind: "},
      {"127.0.0.1", "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port"},
      {"127.0.0.1:no-such-service",
       "listen tcp 127.0.0.1:no-such-service: lookup tcp/no-such-service: unknown port"},
  };
  for (const auto& c : cases) {
    auto server = Server::listen(c.address, echo("x"));
    ASSERT_FALSE(server) << c.address;
    EXPECT_TRUE(server.error().text().starts_with(c.wantPrefix)) << server.error().text();
  }
}

// The routes of the real program: the thumbnail handler answers 400 to a
// request without "doc", the viewer handler a page with status 200.
TEST(ProgramRoutes, ThumbHandlerOnlyForTheExactPath) {
  // No substitute DMS is started for this viewer, so the routes below have to answer without one.
  ViewerProcess viewer({.args = {"-apikey=k", "-host=127.0.0.1:1"}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  struct Case {
    std::string target;
    int status;
    std::string contentType;
  };
  // Status and type together show who answered: 400 in plain text is the thumbnail handler, 200 in
  // HTML the viewer, and 301 the router's redirect.
  const Case cases[] = {
      {"/thumb", 400, "text/plain; charset=utf-8"},
      {"/thumb?page=2", 400, "text/plain; charset=utf-8"},
      {"/thumb/", 200, "text/html; charset=utf-8"},
      {"/thumb/x", 200, "text/html; charset=utf-8"},
      {"/Thumb", 200, "text/html; charset=utf-8"},
      {"/Tarvik", 200, "text/html; charset=utf-8"},
      {"/Tarvik/x", 200, "text/html; charset=utf-8"},
      {"/favicon.ico", 200, "text/html; charset=utf-8"},
      {"/", 200, "text/html; charset=utf-8"},
      {"/a/../thumb", 301, "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    HttpResponse r = httpGet(viewer.port(), c.target);
    EXPECT_EQ(r.status, c.status) << c.target << " " << r.error;
    EXPECT_EQ(r.header("Content-Type"), c.contentType) << c.target;
  }
  EXPECT_EQ(httpGet(viewer.port(), "/a/../thumb?doc=1").header("Location"), "/thumb?doc=1");
  // Nothing here needed the DMS: only the start line was logged.
  EXPECT_EQ(viewer.stderrLines().size(), 1u) << viewer.stderrText();
}

// Resident memory of a process in KiB, from /proc.
long residentKiB(pid_t pid) {
  // If the process is gone, the file does not open, the loop ends at once and the result is -1.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // In a line such as "VmRSS:   5120 kB" the label takes six characters; stol then skips the
    // blanks and stops before the unit, giving 5120.
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Thousands of idle keep-alive connections are normal in front of an ERP;
// each must cost next to nothing while it waits for its next request.
TEST(ProgramMemory, IdleKeepAliveConnectionsStaySmall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "resident memory says nothing under a sanitizer's allocator";
#endif
  constexpr int kConnections = 1000;
  rlimit files{};
  // Each connection takes a descriptor here and another in the viewer. The soft limit is raised to
  // the hard one before the viewer starts, because a child process inherits the limits in force at
  // that moment. The extra 100 leave room for other files.
  getrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_max < kConnections + 100) GTEST_SKIP() << "too few file descriptors allowed";
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);

  ViewerProcess viewer({.args = {"-apikey=k", "-host=127.0.0.1:1"}});
  ASSERT_TRUE(viewer.ready()) << viewer.stderrText();
  // One request before the first measurement, so that memory allocated once on first use is not
  // charged to the connections.
  ASSERT_EQ(httpGet(viewer.port(), "/thumb").status, 400);
  const long before = residentKiB(viewer.pid());
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < kConnections; ++i) {
    idle.push_back(std::make_unique<RawConnection>(viewer.port()));
    ASSERT_TRUE(idle.back()->send(formatRequest("GET", "/thumb")));
  }
  // Reading each answer makes sure that its request is finished and the connection is idle again
  // before memory is measured; the vector keeps all of them open until then.
  for (auto& conn : idle) ASSERT_EQ(readResponse(*conn).status, 400);
  const long after = residentKiB(viewer.pid());
  // Its coroutine frame, socket and a small read buffer: about 1 KiB each.
  const double perConnection = static_cast<double>(after - before) / kConnections;
  // A growth of 1500 KiB over 1000 connections gives 1.5 and passes, while 2000 KiB gives 2.0 and
  // fails. The division is done in double because whole numbers would turn 2900 / 1000 into 2.
  EXPECT_LT(perConnection, 2.0) << before << " KiB -> " << after << " KiB";
  // Puts the measured value into the test report, so that growth can be followed while the limit
  // still holds.
  RecordProperty("KiBPerIdleConnection", std::to_string(perConnection));
}

}  // namespace
}  // namespace httpd
