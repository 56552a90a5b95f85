// The DMS transport against the substitute DMS and the recording proxy on
// loopback: cookies, redirects, answer framing on the wire, the keep-alive
// pool of each loop, time limits, proxies, TLS verification and shutdown.
// Each test builds its own Transport on loops of its own, with limits short
// enough that nobody waits for the real ones.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "tarvik/connection_pool.h"
#include "tarvik/transport.h"
#include "testing/listener.h"
#include "testing/substitute_dms.h"
#include "tests/support/sync.h"
#include "tests/support/wait.h"

namespace tarvik {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using subdms::Recorded;
using subdms::Route;
using testsupport::Gathering;
using testsupport::sync;
using testsupport::waitFor;
using Clock = std::chrono::steady_clock;

TransportSettings quickSettings() {
  TransportSettings settings;
  settings.sweepInterval = 20ms;
  return settings;
}

// A transport on loops of its own; the transport goes first.
struct Client {
  explicit Client(TransportSettings settings = quickSettings(), size_t loopCount = 1)
      : loops(std::make_shared<runtime::EventLoops>(loopCount)),
        transport(std::make_unique<Transport>(std::move(settings), loops)) {}

  base::Result<HttpAnswer> get(std::string url) {
    return call(HttpRequest{"GET", std::move(url), std::nullopt, ""});
  }
  base::Result<HttpAnswer> call(HttpRequest request) {
    return sync(*loops, transport->perform(std::move(request)));
  }
  // Awaited by a coroutine on one of the transport's own loops.
  base::Result<HttpAnswer> getOn(size_t loop, std::string url) {
    HttpRequest request{"GET", std::move(url), std::nullopt, ""};
    return runtime::blockOn(loops->at(loop), transport->perform(std::move(request)));
  }

  std::shared_ptr<runtime::EventLoops> loops;
  std::unique_ptr<Transport> transport;
};

subdms::Answer answer(int status, std::string body = "") {
  subdms::Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

template <typename Tweak>
subdms::Answer answer(int status, std::string body, Tweak tweak) {
  subdms::Answer a = answer(status, std::move(body));
  tweak(a);
  return a;
}

// A substitute DMS whose every other path answers 200 with its path.
std::unique_ptr<subdms::SubstituteDms> echoDms(subdms::Options options = {}) {
  auto dms = std::make_unique<subdms::SubstituteDms>(std::move(options));
  dms->setHandler(Route::Other, [](const Recorded& r) { return answer(200, r.target); });
  return dms;
}

// The framing and the pool are tested over plain http and over https: TLS
// reads and waits on the socket its own way.
constexpr bool kOverHttps[] = {false, true};

std::unique_ptr<subdms::SubstituteDms> echoDmsOver(bool https, subdms::Options options = {}) {
  options.https = https;
  return echoDms(std::move(options));
}

// settings, trusting the certificate of dms when it has one.
TransportSettings trusting(const subdms::SubstituteDms& dms,
                           TransportSettings settings = quickSettings()) {
  settings.extraTrustPem = dms.certificatePem();
  return settings;
}

// Returns once the sweep of the client's first loop has run since the call,
// so that every connection idle there before the call has had its idle
// watch started and the idle limit applied. The sign is a marker: a
// connection to a DMS that closes it right after its answer, kept in the
// pool like any other, which only a sweep takes out again (by the idle
// limit, or by starting the watch that sees the close). The wait is for the
// idle count to fall back, so the pool's other connections must stay
// meanwhile.
::testing::AssertionResult sweptSinceNow(Client& client) {
  subdms::Options closing;
  closing.keepAliveTimeout = 1ms;
  auto marker = echoDms(closing);
  const size_t idleBefore = client.transport->stats().idle;
  if (auto got = client.get(marker->url() + "/api/marker"); !got) {
    return ::testing::AssertionFailure() << "the marker's exchange failed: " << got.error().text();
  }
  if (!waitFor([&] { return client.transport->stats().idle == idleBefore; })) {
    return ::testing::AssertionFailure()
           << "no sweep took the marker out of the pool: " << client.transport->stats().idle
           << " idle, " << idleBefore << " before it";
  }
  return ::testing::AssertionSuccess();
}

std::vector<uint64_t> connectionsOf(const std::vector<Recorded>& requests) {
  std::vector<uint64_t> numbers;
  for (const auto& r : requests) numbers.push_back(r.connection);
  return numbers;
}

// ---- cookies ---------------------------------------------------------------

// Host names that only the proxy knows, all leading to the one substitute.
const subdms::RecordingProxy::HostMap kNames = {
    {"dms.example", "127.0.0.1"}, {"sub.dms.example", "127.0.0.1"}, {"other.example", "127.0.0.1"}};

TEST(Cookies, FollowTheStorageAndMatchingRules) {
  auto dms = echoDms();
  subdms::RecordingProxy proxy(kNames);
  const std::string port = std::to_string(dms->port());
  struct Set {
    std::string host, path;
    std::vector<std::string> cookies;
  };
  struct Row {
    std::string name;
    std::vector<Set> sets;
    std::string askHost, askPath, want;
  };
  const std::string dmsHost = "dms.example", sub = "sub.dms.example", ip = "127.0.0.1";
  const std::string future = "Expires=Fri, 31 Dec 9999 23:59:59 GMT";
  const std::string past = "Expires=Thu, 01 Jan 1970 00:00:00 GMT";
  const Row rows[] = {
      {"host-only, same host", {{dmsHost, "/api/a", {"s=1"}}}, dmsHost, "/api/b", "s=1"},
      {"host-only, not the subdomain", {{dmsHost, "/api/a", {"s=1"}}}, sub, "/api/b", ""},
      {"domain, subdomain",
       {{dmsHost, "/api/a", {"s=1; Domain=dms.example"}}},
       sub,
       "/api/b",
       "s=1"},
      {"domain with dot",
       {{dmsHost, "/api/a", {"s=1; Domain=.DMS.example"}}},
       sub,
       "/api/b",
       "s=1"},
      {"domain set from below",
       {{sub, "/api/a", {"s=1; Domain=dms.example"}}},
       dmsHost,
       "/api/b",
       "s=1"},
      {"foreign domain",
       {{dmsHost, "/api/a", {"s=1; Domain=other.example"}}},
       "other.example",
       "/api/b",
       ""},
      {"domain below the host",
       {{dmsHost, "/api/a", {"s=1; Domain=sub.dms.example"}}},
       sub,
       "/api/b",
       ""},
      {"ip host, equal domain", {{ip, "/api/a", {"s=1; Domain=127.0.0.1"}}}, ip, "/api/b", "s=1"},
      {"ip host, suffix domain", {{ip, "/api/a", {"s=1; Domain=0.0.1"}}}, ip, "/api/b", ""},
      {"path, below",
       {{dmsHost, "/api/a", {"s=1; Path=/api/docs"}}},
       dmsHost,
       "/api/docs/7",
       "s=1"},
      {"path, itself", {{dmsHost, "/api/a", {"s=1; Path=/api/docs"}}}, dmsHost, "/api/docs", "s=1"},
      {"path, prefix only",
       {{dmsHost, "/api/a", {"s=1; Path=/api/docs"}}},
       dmsHost,
       "/api/docsx",
       ""},
      {"path, elsewhere", {{dmsHost, "/api/a", {"s=1; Path=/other"}}}, dmsHost, "/api/a", ""},
      {"default path", {{dmsHost, "/api/docs/list", {"s=1"}}}, dmsHost, "/api/docs/x", "s=1"},
      {"default path, elsewhere",
       {{dmsHost, "/api/docs/list", {"s=1"}}},
       dmsHost,
       "/api/other",
       ""},
      {"max-age 0", {{dmsHost, "/", {"s=1; Max-Age=0"}}}, dmsHost, "/", ""},
      {"expired", {{dmsHost, "/", {"s=1; " + past}}}, dmsHost, "/", ""},
      {"expires later", {{dmsHost, "/", {"s=1; " + future}}}, dmsHost, "/", "s=1"},
      {"max-age wins", {{dmsHost, "/", {"s=1; Max-Age=600; " + past}}}, dmsHost, "/", "s=1"},
      {"replaced", {{dmsHost, "/", {"s=1"}}, {dmsHost, "/", {"s=2"}}}, dmsHost, "/", "s=2"},
      {"deleted", {{dmsHost, "/", {"s=1"}}, {dmsHost, "/", {"s=; Max-Age=0"}}}, dmsHost, "/", ""},
      {"replaced from the subdomain",
       {{dmsHost, "/", {"s=1; Domain=dms.example"}}, {sub, "/", {"s=2; Domain=dms.example"}}},
       dmsHost,
       "/",
       "s=2"},
      {"order: path length, then creation",
       {{dmsHost, "/api/x", {"a=1; Path=/", "b=2; Path=/api"}}, {dmsHost, "/", {"c=3; Path=/"}}},
       dmsHost,
       "/api/x",
       "b=2; a=1; c=3"},
  };
  TransportSettings settings = quickSettings();
  settings.proxy.httpProxy = proxy.url();
  for (const auto& row : rows) {
    Client client(settings);
    for (const auto& set : row.sets) {
      dms->enqueue(Route::Other, answer(200, "", [&](auto& a) { a.setCookies = set.cookies; }));
      ASSERT_TRUE(client.get("http://" + set.host + ":" + port + set.path)) << row.name;
    }
    dms->clearRecord();
    ASSERT_TRUE(client.get("http://" + row.askHost + ":" + port + row.askPath)) << row.name;
    EXPECT_EQ(dms->requests().at(0).header("Cookie"), row.want) << row.name;
  }
}

TEST(Cookies, SecureOnesTravelOnlyOverHttps) {
  subdms::Options tlsOptions;
  tlsOptions.https = true;
  auto secure = echoDms(tlsOptions);
  auto plain = echoDms();
  TransportSettings settings = quickSettings();
  settings.extraTrustPem = secure->certificatePem();
  Client client(settings);
  // Cookies do not depend on the port: both servers are localhost to them.
  const std::string httpsURL = "https://localhost:" + std::to_string(secure->port()) + "/api/a";
  const std::string httpURL = "http://localhost:" + std::to_string(plain->port()) + "/api/a";
  secure->enqueue(Route::Other, answer(200, "", [](auto& a) {
                    a.setCookies = {"s=1; Secure", "p=2"};
                  }));
  ASSERT_TRUE(client.get(httpsURL));
  plain->enqueue(Route::Other, answer(200, "", [](auto& a) { a.setCookies = {"t=3; Secure"}; }));
  ASSERT_TRUE(client.get(httpURL));
  secure->clearRecord();
  plain->clearRecord();
  ASSERT_TRUE(client.get(httpsURL));
  ASSERT_TRUE(client.get(httpURL));
  EXPECT_EQ(secure->requests().at(0).header("Cookie"), "s=1; p=2");
  EXPECT_EQ(plain->requests().at(0).header("Cookie"), "p=2");
}

// ---- redirects -----------------------------------------------------------

TEST(Redirects, ChangeMethodAndBodyByStatus) {
  auto dms = echoDms();
  const std::string base = "http://" + dms->hostPort();
  struct Case {
    int status;
    std::string wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, "GET", false}, {302, "GET", false}, {303, "GET", false},
      {307, "POST", true}, {308, "POST", true},
  };
  Client client;
  for (const auto& c : cases) {
    dms->clearRecord();
    dms->enqueue(Route::Other, answer(c.status, "", [](auto& a) { a.redirectTo = "/api/target"; }));
    auto got =
        client.call(HttpRequest{"POST", base + "/api/start", "{\"a\":1}", "application/json"});
    ASSERT_TRUE(got) << c.status << ": " << got.error().text();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "/api/target");
    const auto requests = dms->requests();
    ASSERT_EQ(requests.size(), 2u) << c.status;
    const Recorded& target = requests[1];
    EXPECT_EQ(target.method, c.wantMethod) << c.status;
    EXPECT_EQ(target.body, c.wantBody ? "{\"a\":1}" : "") << c.status;
    EXPECT_EQ(target.header("Content-Type"), c.wantBody ? "application/json" : "") << c.status;
    EXPECT_EQ(target.hasHeader("Content-Length"), c.wantBody) << c.status;
  }
}

TEST(Redirects, ResolveRelativeLocationsAgainstTheCurrentURL) {
  auto dms = echoDms();
  const std::string authority = dms->hostPort();
  struct Case {
    std::string location, wantTarget;
  };
  const Case cases[] = {
      {"target", "/api/dir/target"},
      {"../up?x=1", "/api/up?x=1"},
      {"?page=2", "/api/dir/start?page=2"},
      {"//" + authority + "/abs", "/abs"},
      {"http://" + authority + "/full#part", "/full"},
      {"/mit leer", "/mit%20leer"},
  };
  Client client;
  for (const auto& c : cases) {
    dms->enqueue(Route::Other, answer(302, "", [&](auto& a) { a.redirectTo = c.location; }));
    auto got = client.get("http://" + authority + "/api/dir/start");
    ASSERT_TRUE(got) << c.location << ": " << got.error().text();
    EXPECT_EQ(got->body, c.wantTarget) << c.location;
  }
}

TEST(Redirects, CarryEachHopsOwnCookiesAcrossHosts) {
  auto dms = echoDms();
  subdms::RecordingProxy proxy(kNames);
  const std::string port = std::to_string(dms->port());
  TransportSettings settings = quickSettings();
  settings.proxy.httpProxy = proxy.url();
  Client client(settings);
  dms->enqueue(Route::Other, answer(302, "", [&](auto& a) {
                 a.redirectTo = "http://other.example:" + port + "/api/elsewhere";
                 a.setCookies = {"s=1"};
               }));
  dms->enqueue(Route::Other, answer(302, "", [&](auto& a) {
                 a.redirectTo = "http://dms.example:" + port + "/api/final";
                 a.setCookies = {"o=2"};
               }));
  auto got = client.get("http://dms.example:" + port + "/api/start");
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->body, "/api/final");
  const auto requests = dms->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].header("Cookie"), "");     // other.example
  EXPECT_EQ(requests[2].header("Cookie"), "s=1");  // back at dms.example
  EXPECT_EQ(proxy.seen().size(), 3u);
}

TEST(Redirects, StopAfterTheLimitNamingTheLastURL) {
  auto dms = echoDms();
  dms->setHandler(Route::Other, [](const Recorded& r) {
    const int next = std::stoi(r.path.substr(r.path.rfind('/') + 1)) + 1;
    return answer(302, "", [&](auto& a) { a.redirectTo = "/api/loop/" + std::to_string(next); });
  });
  const std::string base = "http://" + dms->hostPort();
  for (int limit : {10, 3}) {
    dms->clearRecord();
    TransportSettings settings = quickSettings();
    settings.maxRedirects = limit;
    Client client(settings);
    auto got = client.call(HttpRequest{"POST", base + "/api/loop/0", std::nullopt, ""});
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().isUrlError()) << got.error().text();
    EXPECT_EQ(got.error().op(), "Post");  // the method asked for, not the GET it became
    EXPECT_EQ(got.error().url(), base + "/api/loop/" + std::to_string(limit));
    EXPECT_NE(got.error().text().find("Weiterleitungen"), std::string::npos) << got.error().text();
    EXPECT_EQ(dms->requests().size(), static_cast<size_t>(limit) + 1);
  }
}

TEST(Redirects, OtherThreeHundredsAreFinalAnswers) {
  auto dms = echoDms();
  Client client;
  const std::string url = "http://" + dms->hostPort() + "/api/x";
  dms->enqueue(Route::Other, answer(302, "no location"));
  dms->enqueue(Route::Other, answer(300, "choices", [](auto& a) { a.redirectTo = "/api/y"; }));
  dms->enqueue(Route::Other, answer(304));
  for (int want : {302, 300, 304}) {
    auto got = client.get(url);
    ASSERT_TRUE(got) << want << ": " << got.error().text();
    EXPECT_EQ(got->status, want);
  }
  EXPECT_EQ(dms->requests().size(), 3u);
}

// ---- answers on the wire ---------------------------------------------------

TEST(Framing, EveryFramingDeliversTheBodyAndKeepsWhatCanBeKept) {
  const std::string body = std::string(70000, 'x') + "end";
  struct Case {
    std::string name;
    std::function<void(subdms::Answer&)> tweak;
    uint64_t wantConnections;  // after two calls
  };
  const Case cases[] = {
      {"length", [](auto&) {}, 1},
      {"chunked", [](auto& a) { a.chunked = true; }, 1},
      {"chunked gzip",
       [](auto& a) {
         a.chunked = true;
         a.gzip = true;
       },
       1},
      {"small chunks",
       [](auto& a) {
         a.chunked = true;
         a.chunkSize = 7;
       },
       1},
      {"until close", [](auto& a) { a.closeDelimited = true; }, 2},
      {"interim answers first",
       [](auto& a) {
         a.interim = {100, 103};
       },
       1},
      {"stalled midway",
       [](auto& a) {
         a.stallAfter = 1000;
         a.stallFor = 100ms;
       },
       1},
  };
  for (const bool https : kOverHttps) {
    for (const auto& c : cases) {
      if (https && c.name == "until close") continue;  // below
      SCOPED_TRACE((https ? "https " : "http ") + c.name);
      auto dms = echoDmsOver(https);
      Client client(trusting(*dms));
      const std::string url = dms->url() + "/api/x";
      for (int i = 0; i < 2; ++i) {
        dms->enqueue(Route::Other, answer(200, body, c.tweak));
        auto got = client.get(url);
        ASSERT_TRUE(got) << got.error().text();
        EXPECT_EQ(got->status, 200);
        EXPECT_TRUE(got->body == body) << got->body.size() << " bytes";
      }
      EXPECT_EQ(dms->connectionsAccepted(), c.wantConnections);
    }
  }
  // Over https the end of the connection frames a body only with TLS's
  // close_notify, which the substitute does not send: the end alone could
  // be a cut made on the way.
  auto dms = echoDmsOver(true);
  Client client(trusting(*dms));
  dms->enqueue(Route::Other, answer(200, body, [](auto& a) { a.closeDelimited = true; }));
  auto cut = client.get(dms->url() + "/api/x");
  ASSERT_FALSE(cut);
  EXPECT_NE(cut.error().text().find("stream truncated"), std::string::npos) << cut.error().text();
}

// Answers of about the same size on one connection: from the second on the
// body keeps the storage it was read into. Each body stays intact while the
// next ones are read, and the answer budget counts the storage it holds.
TEST(Framing, BodiesOnAReusedConnectionKeepTheirBytesAndTheirCount) {
  for (const bool https : kOverHttps) {
    SCOPED_TRACE(https ? "https" : "http");
    auto dms = echoDmsOver(https);
    Client client(trusting(*dms));
    const std::string url = dms->url() + "/api/x";
    std::vector<std::string> sent;
    std::vector<HttpAnswer> held;
    for (const size_t size :
         {size_t{17000}, size_t{17000}, size_t{17500}, size_t{16000}, size_t{300}, size_t{17000}}) {
      std::string body(size, static_cast<char>('a' + sent.size()));
      body.back() = '!';
      dms->enqueue(Route::Other, answer(200, body));
      auto got = client.get(url);
      ASSERT_TRUE(got) << size << ": " << got.error().text();
      EXPECT_GE(got->reservation.bytes(), got->body.capacity()) << size;
      sent.push_back(std::move(body));
      held.push_back(std::move(*got));
    }
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_TRUE(held[i].body == sent[i]) << i << ": " << held[i].body.size() << " bytes";
    }
    // The second answer was read into a buffer sized after the first, and its
    // body holds that storage, the header in front of it.
    EXPECT_GT(held[1].body.capacity(), held[1].body.size());
    EXPECT_EQ(dms->connectionsAccepted(), 1u);
  }
}

// A large body is read in one go once the kernel holds all of it; one
// that ends early must still fail at once, and one that stalls by the limit.
// The limit leaves room for reading the whole bodies on a loaded machine;
// the stall lasts far longer than the limit may take to act.
TEST(Framing, ALargeBodyThatEndsEarlyOrStallsFails) {
  constexpr size_t kSize = 300000;
  for (const bool https : kOverHttps) {
    SCOPED_TRACE(https ? "https" : "http");
    auto dms = echoDmsOver(https);
    TransportSettings settings = trusting(*dms);
    settings.exchangeTimeout = 1s;
    Client client(settings);
    const std::string url = dms->url() + "/api/x";

    dms->enqueue(Route::Other, answer(200, std::string(kSize, 'c'),
                                      [](auto& a) { a.truncateAfter = kSize / 2; }));
    auto cut = client.get(url);
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().isUrlError()) << cut.error().text();
    EXPECT_EQ(cut.error().kind(), base::ErrorKind::Malformed) << cut.error().text();

    dms->enqueue(Route::Other, answer(200, std::string(kSize, 's'), [](auto& a) {
                   a.stallAfter = kSize / 2;
                   a.stallFor = 60s;
                 }));
    const auto start = Clock::now();
    auto stalled = client.get(url);
    ASSERT_FALSE(stalled);
    EXPECT_LT(Clock::now() - start, 10s);
    EXPECT_EQ(stalled.error().kind(), base::ErrorKind::Timeout) << stalled.error().text();

    // The connection's next answer is read as usual.
    dms->enqueue(Route::Other, answer(200, std::string(kSize, 'w')));
    auto whole = client.get(url);
    ASSERT_TRUE(whole) << whole.error().text();
    EXPECT_TRUE(whole->body == std::string(kSize, 'w')) << whole->body.size() << " bytes";
  }
}

TEST(Framing, SendsTheTransportsHeaderFields) {
  auto dms = echoDms();
  Client client;
  ASSERT_TRUE(client.get("http://" + dms->hostPort() + "/api/x?q=1"));
  const Recorded r = dms->requests().at(0);
  EXPECT_EQ(r.target, "/api/x?q=1");
  EXPECT_EQ(r.header("Host"), dms->hostPort());
  EXPECT_EQ(r.header("User-Agent"), kUserAgent);
  EXPECT_EQ(r.header("Accept"), "*/*");
  EXPECT_EQ(r.header("Accept-Encoding"), "gzip");
  EXPECT_FALSE(r.hasHeader("Cookie"));
}

// ---- the pool --------------------------------------------------------------

TEST(Pool, EachLoopReusesItsOwnConnections) {
  auto dms = echoDms();
  Client client(quickSettings(), 2);
  const std::string url = "http://" + dms->hostPort() + "/api/x";
  for (size_t loop : {0, 0, 1, 1, 0, 1}) ASSERT_TRUE(client.getOn(loop, url)) << loop;
  EXPECT_EQ(dms->connectionsAccepted(), 2u);
  const auto numbers = connectionsOf(dms->requests());
  EXPECT_EQ(numbers, (std::vector<uint64_t>{1, 1, 2, 2, 1, 2}));
}

// The DMS answers a burst's requests only once all of them have arrived, so
// that the burst needs as many connections at once as it has callers, however
// slowly their threads start; 503 when they never came together.
void answerBurstsOf(subdms::SubstituteDms& dms, size_t callers) {
  auto together = std::make_shared<Gathering>(callers);
  dms.setHandler(Route::Other, [together](const Recorded&) {
    return together->arriveAndWait() ? answer(200, "together") : answer(503, "alone");
  });
}

bool answeredTogether(const base::Result<HttpAnswer>& got) {
  return got && got->status == 200;
}

TEST(Pool, FollowsTheConcurrencyItHasSeen) {
  auto dms = echoDms();
  answerBurstsOf(*dms, 16);
  Client client;
  const std::string url = "http://" + dms->hostPort() + "/api/x";
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 16; ++i) {
      callers.emplace_back([&] { EXPECT_TRUE(answeredTogether(client.getOn(0, url))); });
    }
    for (auto& caller : callers) caller.join();
  };
  burst();
  EXPECT_EQ(dms->connectionsAccepted(), 16u);
  burst();
  EXPECT_EQ(dms->connectionsAccepted(), 16u);
}

TEST(Pool, TheIdleCapHoldsOverAllLoops) {
  auto dms = echoDms();
  answerBurstsOf(*dms, 8);
  TransportSettings settings = quickSettings();
  settings.maxIdleConnections = 3;
  Client client(settings, 2);
  const std::string url = "http://" + dms->hostPort() + "/api/x";
  auto burst = [&] {
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
      callers.emplace_back([&, i] { EXPECT_TRUE(answeredTogether(client.getOn(i % 2, url))); });
    }
    for (auto& caller : callers) caller.join();
  };
  burst();
  EXPECT_EQ(dms->connectionsAccepted(), 8u);
  burst();  // three kept over both loops, five new
  EXPECT_EQ(dms->connectionsAccepted(), 13u);
}

TEST(Pool, AConnectionTheDmsClosedWhileIdleIsReplacedSilently) {
  for (const bool https : kOverHttps) {
    SCOPED_TRACE(https ? "https" : "http");
    subdms::Options options;
    options.keepAliveTimeout = 50ms;
    auto dms = echoDmsOver(https, options);
    Client client(trusting(*dms));
    const std::string url = dms->url() + "/api/x";
    ASSERT_TRUE(client.get(url));
    // The DMS closes it; the watch that a sweep starts sees that.
    ASSERT_TRUE(waitFor([&] { return client.transport->stats().idle == 0; }))
        << "the closed connection stayed in the pool";
    auto again = client.get(url);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(connectionsOf(dms->requests()), (std::vector<uint64_t>{1, 2}));
  }
}

// A connection whose idle watch has started carries the next exchange: the
// watch's read (over TLS: its wait, then the record) becomes the answer's.
TEST(Pool, AWatchedConnectionCarriesTheNextAnswer) {
  for (const bool https : kOverHttps) {
    SCOPED_TRACE(https ? "https" : "http");
    auto dms = echoDmsOver(https);
    Client client(trusting(*dms));
    for (int i = 0; i < 3; ++i) {
      const std::string path = "/api/x" + std::to_string(i);
      auto got = client.get(dms->url() + path);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->body, path);
      ASSERT_TRUE(sweptSinceNow(client));  // the connection's watch is under way
    }
    EXPECT_EQ(dms->connectionsAccepted(), 1u);
  }
}

// The watch itself, on a pool of the test's own: the closed connection
// leaves the pool before any exchange could take it.
TEST(Pool, TheWatchTakesAConnectionTheDmsClosedOutOfThePool) {
  subdms::Options options;
  options.keepAliveTimeout = 30ms;
  auto dms = echoDms(options);
  asio::io_context loop(1);
  auto budget = std::make_shared<IdleBudget>(10);
  ConnectionPool pool(budget, std::nullopt);
  auto connection = std::make_shared<Connection>(loop, "key");
  connection->socket().connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), dms->port()));
  // One exchange, so that the DMS's keep-alive clock starts.
  const std::string request = "GET /api/x HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(connection->socket(), asio::buffer(request));
  std::string answerBytes(512, '\0');
  connection->socket().read_some(asio::buffer(answerBytes));

  pool.put(connection, 100);
  EXPECT_EQ(pool.idleCount(), 1u);
  EXPECT_EQ(budget->idle.load(), 1);
  pool.sweep(Clock::now());
  EXPECT_TRUE(connection->watched()) << "the sweep started no watch";
  const auto until = Clock::now() + 10s;
  while (pool.idleCount() > 0 && Clock::now() < until) loop.run_for(10ms);
  EXPECT_EQ(pool.idleCount(), 0u) << "the watch did not see the DMS close the connection";
  EXPECT_EQ(budget->idle.load(), 0);
  EXPECT_EQ(pool.take("key"), nullptr);
  EXPECT_FALSE(connection->isOpen());
}

TEST(Pool, ARequestLostWithItsReusedConnectionIsSentOnceMore) {
  const auto drop = answer(200, "", [](auto& a) { a.drop = true; });
  for (const bool https : kOverHttps) {
    SCOPED_TRACE(https ? "https" : "http");
    auto dms = echoDmsOver(https);
    const TransportSettings settings = trusting(*dms);
    const std::string url = dms->url() + "/api/x";
    {  // Dropped once on a reused connection: sent again on a new one.
      Client client(settings);
      ASSERT_TRUE(client.get(url));
      dms->enqueue(Route::Other, drop);
      auto got = client.get(url);
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(connectionsOf(dms->requests()), (std::vector<uint64_t>{1, 1, 2}));
    }
    {  // Dropped again on the new one: exactly one repetition, then the error.
      dms->clearRecord();
      Client client(settings);
      ASSERT_TRUE(client.get(url));
      dms->enqueue(Route::Other, drop);
      dms->enqueue(Route::Other, drop);
      auto got = client.get(url);
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().isUrlError()) << got.error().text();
      EXPECT_EQ(dms->requests().size(), 3u);
    }
    {  // On a new connection nothing is repeated.
      dms->clearRecord();
      Client client(settings);
      dms->enqueue(Route::Other, drop);
      EXPECT_FALSE(client.get(url));
      EXPECT_EQ(dms->requests().size(), 1u);
    }
  }
}

TEST(Pool, ClosesConnectionsUnusedPastTheIdleLimitUnlessChecksAreOff) {
  struct Case {
    bool insecure;
    std::chrono::milliseconds idleTimeout;
    bool kept;
  };
  const Case cases[] = {
      {false, 100ms, false},
      {false, 60s, true},
      {true, 100ms, true},  // the insecure transport keeps them without limit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << (c.insecure ? "insecure " : "checked ") << c.idleTimeout.count() << " ms");
    subdms::Options options;
    options.https = true;
    auto dms = echoDms(options);
    TransportSettings settings = quickSettings();
    settings.insecureTLS = c.insecure;
    settings.idleTimeout = c.idleTimeout;
    settings.extraTrustPem = dms->certificatePem();
    Client client(settings);
    const std::string url = "https://localhost:" + std::to_string(dms->port()) + "/api/x";
    ASSERT_TRUE(client.get(url));
    // Past the short limit (the connection went idle before get returned),
    // then a sweep, which closes it or keeps it.
    std::this_thread::sleep_for(200ms);
    if (c.kept) {
      ASSERT_TRUE(sweptSinceNow(client));
      EXPECT_EQ(client.transport->stats().idle, 1u) << "closed although it is to be kept";
    } else {
      EXPECT_TRUE(waitFor([&] { return client.transport->stats().idle == 0; }))
          << "kept past the idle limit";
    }
    auto again = client.get(url);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(dms->connectionsAccepted(), c.kept ? 1u : 2u);
  }
}

// ---- time limits -----------------------------------------------------------

TEST(TimeLimits, EndTheExchangeBeforeOrAfterTheHeader) {
  auto dms = echoDms();
  TransportSettings settings = quickSettings();
  settings.exchangeTimeout = 250ms;
  Client client(settings);
  const std::string url = "http://" + dms->hostPort() + "/api/x";

  dms->enqueue(Route::Other, answer(200, "late", [](auto& a) { a.delay = 3s; }));
  auto start = Clock::now();
  auto before = client.get(url);
  ASSERT_FALSE(before);
  EXPECT_LT(Clock::now() - start, 1500ms);
  ASSERT_TRUE(before.error().isUrlError()) << before.error().text();
  EXPECT_EQ(before.error().url(), url);
  EXPECT_EQ(before.error().kind(), base::ErrorKind::Timeout) << before.error().text();

  dms->enqueue(Route::Other, answer(200, std::string(5000, 'b'), [](auto& a) {
                 a.stallAfter = 100;
                 a.stallFor = 3s;
               }));
  start = Clock::now();
  auto during = client.get(url);
  ASSERT_FALSE(during);
  EXPECT_LT(Clock::now() - start, 1500ms);
  EXPECT_FALSE(during.error().isUrlError()) << during.error().text();
  EXPECT_EQ(during.error().kind(), base::ErrorKind::Timeout) << during.error().text();
  // A cancelled exchange's connection is closed, never kept for the next.
  EXPECT_EQ(client.transport->stats().open, 0u);
}

TEST(TimeLimits, RedirectsShareTheOneLimit) {
  auto dms = echoDms();
  dms->setHandler(Route::Other, [](const Recorded& r) {
    return answer(302, "", [&](auto& a) {
      a.redirectTo = r.path + "x";
      a.delay = 100ms;
    });
  });
  TransportSettings settings = quickSettings();
  settings.exchangeTimeout = 350ms;
  Client client(settings);
  auto got = client.get("http://" + dms->hostPort() + "/api/x");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), base::ErrorKind::Timeout) << got.error().text();
  EXPECT_LE(dms->requests().size(), 5u);
}

TEST(TimeLimits, TheTlsHandshakeHasItsOwn) {
  // Listens, but never accepts nor speaks: the kernel completes the TCP
  // handshake, the TLS handshake never ends.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  TransportSettings settings = quickSettings();
  settings.tlsHandshakeTimeout = 150ms;
  settings.exchangeTimeout = 5s;
  Client client(settings);
  const auto start = Clock::now();
  auto got =
      client.get("https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/");
  ASSERT_FALSE(got);
  EXPECT_LT(Clock::now() - start, 2s);
  ASSERT_TRUE(got.error().isUrlError()) << got.error().text();
  // Within the handshake's limit, long before the exchange's.
  EXPECT_EQ(got.error().kind(), base::ErrorKind::Timeout) << got.error().text();
}

// ---- proxies ---------------------------------------------------------------

TEST(Proxies, Socks5CarriesPlainHttpAndReusesItsConnection) {
  auto dms = echoDms();
  // An address that is not loopback (so it is proxied) and that only the
  // proxy maps to the substitute.
  subdms::RecordingProxy proxy(subdms::RecordingProxy::HostMap{{"10.255.0.7", "127.0.0.1"}});
  const std::string target = "10.255.0.7:" + std::to_string(dms->port());
  const std::string proxyAuthority = "127.0.0.1:" + std::to_string(proxy.port());
  struct Case {
    std::string proxyURL, wantSeen;
  };
  const Case cases[] = {
      {"socks5://" + proxyAuthority, "SOCKS5 " + target},
      {"socks5://anna:ge%40heim@" + proxyAuthority, "SOCKS5 anna@" + target},
  };
  for (const auto& c : cases) {
    const size_t before = proxy.seen().size();
    TransportSettings settings = quickSettings();
    settings.proxy.httpProxy = c.proxyURL;
    Client client(settings);
    for (int i = 0; i < 2; ++i) {
      auto got = client.get("http://" + target + "/api/x");
      ASSERT_TRUE(got) << c.proxyURL << ": " << got.error().text();
      EXPECT_EQ(got->body, "/api/x");
    }
    const auto seen = proxy.seen();
    ASSERT_EQ(seen.size(), before + 1) << c.proxyURL;
    EXPECT_EQ(seen.back(), c.wantSeen);
  }
}

TEST(Proxies, HttpProxyGetsAbsoluteFormAndTunnelsWithItsLogin) {
  subdms::Options options;
  options.https = true;
  options.tlsNames = {"dms.example"};
  auto tlsDms = echoDms(options);
  auto plainDms = echoDms();
  subdms::RecordingProxy proxy(kNames);
  TransportSettings settings = quickSettings();
  const std::string proxyURL = "http://anna:ge%40heim@127.0.0.1:" + std::to_string(proxy.port());
  settings.proxy.httpProxy = proxyURL;
  settings.proxy.httpsProxy = proxyURL;
  settings.extraTrustPem = tlsDms->certificatePem();
  Client client(settings);
  const std::string httpURL = "http://dms.example:" + std::to_string(plainDms->port()) + "/api/x";
  const std::string httpsAuthority = "dms.example:" + std::to_string(tlsDms->port());
  for (int i = 0; i < 2; ++i) {
    auto plain = client.get(httpURL);
    ASSERT_TRUE(plain) << plain.error().text();
    auto tunnelled = client.get("https://" + httpsAuthority + "/api/y");
    ASSERT_TRUE(tunnelled) << tunnelled.error().text();
    EXPECT_EQ(tunnelled->body, "/api/y");
  }
  // Every plain request goes to the proxy; the tunnel is opened once and
  // reused.
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{"GET " + httpURL, "CONNECT " + httpsAuthority,
                                                    "GET " + httpURL}));
  const std::string basic = "Basic YW5uYTpnZUBoZWlt";  // anna:ge@heim
  EXPECT_EQ(proxy.authorizations(), (std::vector<std::string>{basic, basic, basic}));
  EXPECT_FALSE(plainDms->requests().at(0).hasHeader("Proxy-Authorization"));
}

TEST(Proxies, AnHttpsProxyFailsEveryCallWithTheReason) {
  TransportSettings settings = quickSettings();
  settings.proxy.httpProxy = "https://tls-proxy.example:443";
  Client client(settings);
  auto got = client.get("http://dms.example:8180/api/x");
  ASSERT_FALSE(got);
  ASSERT_TRUE(got.error().isUrlError());
  EXPECT_EQ(got.error().url(), "http://dms.example:8180/api/x");
  EXPECT_NE(got.error().text().find("nicht unterstützt"), std::string::npos) << got.error().text();
}

// ---- TLS -------------------------------------------------------------------

TEST(Tls, ChecksChainAndNameUnlessSwitchedOff) {
  subdms::Options options;
  options.https = true;
  options.bindAddress = "127.0.0.2";  // not among the certificate's names
  auto dms = echoDms(options);
  const std::string port = std::to_string(dms->port());
  struct Case {
    std::string name, url;
    bool trust, insecure;
    std::string wantError;  // "" for success
  };
  // localhost resolves to 127.0.0.1 only where no ::1 answers first; the
  // substitute here listens on 127.0.0.2, which the certificate does not name.
  const Case cases[] = {
      {"trusted, wrong name", "https://127.0.0.2:" + port, true, false,
       "certificate verify failed"},
      {"not trusted", "https://127.0.0.2:" + port, false, false, "self-signed certificate"},
      {"checks off", "https://127.0.0.2:" + port, false, true, ""},
  };
  for (const auto& c : cases) {
    TransportSettings settings = quickSettings();
    settings.insecureTLS = c.insecure;
    if (c.trust) settings.extraTrustPem = dms->certificatePem();
    Client client(settings);
    auto got = client.get(c.url + "/api/x");
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->body, "/api/x");
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().isUrlError()) << c.name;
      EXPECT_EQ(got.error().kind(), base::ErrorKind::Tls) << c.name;
      EXPECT_NE(got.error().text().find(c.wantError), std::string::npos)
          << c.name << ": " << got.error().text();
    }
  }

  // The name that the certificate carries, trusted: accepted.
  subdms::Options named;
  named.https = true;
  auto local = echoDms(named);
  TransportSettings settings = quickSettings();
  settings.extraTrustPem = local->certificatePem();
  Client client(settings);
  for (const std::string host : {"127.0.0.1", "localhost"}) {
    auto got = client.get("https://" + host + ":" + std::to_string(local->port()) + "/api/x");
    EXPECT_TRUE(got) << host << ": " << got.error().text();
  }
}

// A connection that replaces another resumes a session of the same origin:
// no full handshake after the first, with certificate checks on or off and
// over TLS 1.2 as well. Another name for the same server is another origin,
// since a resumed handshake checks no certificate.
TEST(Tls, ANewConnectionResumesASessionOfItsOrigin) {
  struct Case {
    std::string name;
    bool insecure = false;
    bool tls12 = false;
    std::vector<std::string> hosts;  // one exchange each, on a new connection
    uint64_t wantFull;
  };
  const Case cases[] = {
      {"checked", false, false, {"localhost", "localhost", "localhost"}, 1},
      {"checks off", true, false, {"localhost", "localhost", "localhost"}, 1},
      {"TLS 1.2", false, true, {"localhost", "localhost", "localhost"}, 1},
      {"two names", false, false, {"localhost", "127.0.0.1", "localhost", "127.0.0.1"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    subdms::Options options;
    options.https = true;
    options.tls12 = c.tls12;
    auto dms = echoDms(options);
    TransportSettings settings = trusting(*dms);
    settings.insecureTLS = c.insecure;
    settings.maxIdleConnections = 0;  // every exchange needs a new connection
    Client client(settings);
    for (const auto& host : c.hosts) {
      auto got = client.get("https://" + host + ":" + std::to_string(dms->port()) + "/api/x");
      ASSERT_TRUE(got) << host << ": " << got.error().text();
    }
    EXPECT_EQ(dms->connectionsAccepted(), c.hosts.size());
    EXPECT_EQ(dms->fullTlsHandshakes(), c.wantFull);
    EXPECT_EQ(dms->resumedTlsHandshakes(), c.hosts.size() - c.wantFull);
  }
}

// ---- shutdown --------------------------------------------------------------

// The shutdown cancels an exchange whatever it waits on: the TLS
// handshake, the answer's header (also on an idle connection whose watch
// had a read under way, which the exchange takes over), its body. The DMS
// keeps each stage far longer than the shutdown may take.
TEST(Shutdown, EndsAnExchangeWaitingInEachStage) {
  constexpr auto kStageHeld = 60s;
  constexpr auto kShutdownTakes = 5s;  // at most
  auto dms = echoDms();
  auto tlsDms = echoDmsOver(true);
  // Accepted by the test, which never speaks: the TLS handshake never ends.
  asio::io_context io;
  asio::ip::tcp::acceptor silent(io,
                                 asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  silent.non_blocking(true);
  enum class Stage { Handshake, Header, Body };
  struct Row {
    std::string name;
    Stage stage;
    std::string url;
    std::optional<subdms::Answer> answer;  // what the DMS sends, slowly
    bool watched = false;                  // sent on an idle connection with its watch started
  };
  const auto late = answer(200, "late", [&](auto& a) { a.delay = kStageHeld; });
  const auto stalled = [&](size_t size) {
    return answer(200, std::string(size, 'b'), [&](auto& a) {
      a.stallAfter = size / 3;
      a.stallFor = kStageHeld;
    });
  };
  const std::string dmsURL = "http://" + dms->hostPort() + "/api/x";
  const std::string tlsURL = tlsDms->url() + "/api/x";
  const Row rows[] = {
      {"TLS handshake", Stage::Handshake,
       "https://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/", std::nullopt},
      {"header", Stage::Header, dmsURL, late},
      {"header on a watched connection", Stage::Header, dmsURL, late, true},
      {"body", Stage::Body, dmsURL, stalled(5000)},
      {"header over TLS on a watched connection", Stage::Header, tlsURL, late, true},
      {"large body over TLS", Stage::Body, tlsURL, stalled(300000)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TransportSettings settings = trusting(*tlsDms);
    settings.tlsHandshakeTimeout = 2 * kStageHeld;
    settings.exchangeTimeout = 2 * kStageHeld;
    Client client(settings);
    if (row.watched) {
      ASSERT_TRUE(client.get(row.url));
      ASSERT_TRUE(sweptSinceNow(client));  // the idle watch has a read under way
    }
    auto& target = row.url == tlsURL ? *tlsDms : *dms;
    const size_t seen = target.requests().size();
    if (row.answer) target.enqueue(Route::Other, *row.answer);
    // The transport by pointer: the test's thread resets its owner.
    auto pending = std::async(std::launch::async, [&, transport = client.transport.get()] {
      HttpRequest request{"GET", row.url, std::nullopt, ""};
      return runtime::blockOn(client.loops->at(0), transport->perform(std::move(request)));
    });
    // Into the stage: the client hello sent; the request at the DMS, which
    // holds back the header; the header read and its body's memory taken.
    asio::ip::tcp::socket greeted(io);
    bool inStage = false;
    switch (row.stage) {
      case Stage::Handshake:
        inStage = waitFor([&] {
          boost::system::error_code ec;
          if (!greeted.is_open()) silent.accept(greeted, ec);
          return greeted.is_open() && greeted.available(ec) > 0;
        });
        break;
      case Stage::Header:
        inStage = waitFor([&] { return target.requests().size() > seen; });
        break;
      case Stage::Body:
        inStage = waitFor([&] { return client.transport->stats().answers.inFlight > 0; });
        break;
    }
    const auto start = Clock::now();
    client.transport.reset();
    ASSERT_TRUE(inStage) << "the exchange never reached the stage";
    ASSERT_EQ(pending.wait_for(kShutdownTakes), std::future_status::ready);
    auto got = pending.get();
    EXPECT_LT(Clock::now() - start, kShutdownTakes);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), base::ErrorKind::ShutDown) << got.error().text();
  }
}

// Callers tell failures apart by their kind: a DMS that is not listening,
// one that answers something other than HTTP. (Time limits, TLS, sizes
// and the shutdown show theirs in the tests of each.)
TEST(Errors, CarryTheirKind) {
  auto notHttp = [](subdms::detail::Connection& c) -> asio::awaitable<void> {
    asio::streambuf request;
    co_await asio::async_read_until(c.socket, request, "\r\n\r\n", runtime::nothrow);
    const std::string garbage = "SSH-2.0-OpenSSH_9.2\r\n\r\n";
    co_await asio::async_write(c.socket, asio::buffer(garbage), runtime::nothrow);
  };
  auto listener = subdms::detail::Listener::open("127.0.0.1", 0, notHttp);
  ASSERT_TRUE(listener) << listener.error();
  uint16_t closedPort = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    closedPort = probe.local_endpoint().port();
  }
  struct Case {
    std::string name;
    uint16_t port;
    base::ErrorKind kind;
  };
  const Case cases[] = {
      {"nobody listens", closedPort, base::ErrorKind::Refused},
      {"not HTTP", (*listener)->port(), base::ErrorKind::Malformed},
  };
  Client client;
  for (const auto& c : cases) {
    auto got = client.get("http://127.0.0.1:" + std::to_string(c.port) + "/api/x");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().text();
  }
}

// The transport works only on its own loops: awaited elsewhere, an
// exchange fails at once and sends nothing.
TEST(Loops, AnExchangeAwaitedOffTheTransportsLoopsFailsAsAValue) {
  auto dms = echoDms();
  Client client;
  asio::io_context elsewhere;
  HttpRequest request{"GET", "http://" + dms->hostPort() + "/api/x", std::nullopt, ""};
  auto outcome =
      asio::co_spawn(elsewhere, client.transport->perform(std::move(request)), asio::use_future);
  elsewhere.run();
  auto got = outcome.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().isUrlError()) << got.error().text();
  EXPECT_NE(got.error().text().find("außerhalb seiner Event-Loops"), std::string::npos)
      << got.error().text();
  EXPECT_TRUE(dms->requests().empty());
  // The loop's own call still works.
  EXPECT_TRUE(client.get("http://" + dms->hostPort() + "/api/x"));
}

}  // namespace
}  // namespace tarvik
