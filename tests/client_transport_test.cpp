// The transport under the DMS client: proxy choice, connection reuse across
// threads, the idle pool, and many threads with sessions revoked under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tarvik/client.h"
#include "tarvik/transport.h"
#include "tests/client_fixture.h"
#include "tests/support/sync.h"
#include "tests/support/wait.h"

namespace tarvik {
namespace {

using clienttest::answer;
using clienttest::configFor;
using clienttest::dmsOptions;
using subdms::Route;
using testsupport::sync;

constexpr const char* kProxyVariables[] = {"HTTP_PROXY",  "http_proxy", "HTTPS_PROXY",
                                           "https_proxy", "NO_PROXY",   "no_proxy"};

// Sets proxy variables for one test and clears the rest; restores nothing,
// since every test case runs in a process of its own.
void setProxyEnvironment(std::initializer_list<std::pair<const char*, std::string>> vars) {
  for (const char* name : kProxyVariables) unsetenv(name);
  for (const auto& [name, value] : vars) setenv(name, value.c_str(), 1);
}

TEST(ProxyFor, ChoosesByScheme_NeverForLoopback_HonoursNoProxy) {
  struct Case {
    ProxySettings settings;
    std::string scheme, host, port, want;
  };
  const ProxySettings http{"http://proxy:3128", "", ""};
  const ProxySettings both{"proxy:3128", "https://tls-proxy:8443", ""};
  auto withNoProxy = [](std::string noProxy) {
    return ProxySettings{"http://p:1", "http://p:1", std::move(noProxy)};
  };
  const Case cases[] = {
      {http, "http", "dms.example", "8180", "http://proxy:3128"},
      {http, "HTTP", "dms.example", "", "http://proxy:3128"},
      {http, "https", "dms.example", "", ""},
      {both, "http", "dms.example", "", "http://proxy:3128"},  // scheme added
      {both, "https", "dms.example", "", "https://tls-proxy:8443"},
      {ProxySettings{"socks5://s:1", "", ""}, "http", "dms", "", "socks5://s:1"},
      {ProxySettings{}, "http", "dms.example", "", ""},
      // This machine is never reached through a proxy.
      {both, "http", "localhost", "8180", ""},
      {both, "https", "LocalHost", "", ""},
      {both, "http", "127.0.0.1", "", ""},
      {both, "http", "127.9.9.9", "", ""},
      {both, "https", "::1", "", ""},
      {both, "http", "::ffff:127.0.0.1", "", ""},
      {both, "http", "10.0.0.1", "", "http://proxy:3128"},
      // Exceptions.
      {withNoProxy("*"), "http", "dms.example", "", ""},
      {withNoProxy("firma.de"), "http", "dms.firma.de", "", ""},
      {withNoProxy("firma.de"), "http", "firma.de", "", ""},
      {withNoProxy("firma.de"), "http", "notfirma.de", "", "http://p:1"},
      {withNoProxy(".firma.de"), "http", "dms.firma.de", "", ""},
      {withNoProxy(".firma.de"), "http", "firma.de", "", "http://p:1"},
      {withNoProxy("*.firma.de"), "http", "firma.de", "", "http://p:1"},
      {withNoProxy(" other , DMS.Example "), "https", "dms.example", "", ""},
      {withNoProxy("dms.example"), "http", "DMS.EXAMPLE", "", ""},
      {withNoProxy("dms.example:8180"), "http", "dms.example", "8180", ""},
      {withNoProxy("dms.example:8180"), "http", "dms.example", "", "http://p:1"},
      {withNoProxy("dms.example:443"), "https", "dms.example", "", ""},
      {withNoProxy("10.0.0.0/8"), "http", "10.1.2.3", "", ""},
      {withNoProxy("10.0.0.0/8"), "http", "11.1.2.3", "", "http://p:1"},
      {withNoProxy("10.1.2.3"), "http", "10.1.2.3", "", ""},
      {withNoProxy("10.1.2.3:8080"), "http", "10.1.2.3", "8080", ""},
      {withNoProxy("10.1.2.3:8080"), "http", "10.1.2.3", "80", "http://p:1"},
      {withNoProxy("[2001:db8::5]:80"), "http", "2001:db8::5", "", ""},
      {withNoProxy("2001:db8::/32"), "http", "2001:db8::1", "", ""},
      {withNoProxy("2001:db8::/32"), "http", "2001:db9::1", "", "http://p:1"},
      {withNoProxy(",,"), "http", "dms.example", "", "http://p:1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.settings.proxyFor(c.scheme, c.host, c.port), c.want)
        << c.scheme << "://" << c.host << ":" << c.port << " no_proxy=" << c.settings.noProxy;
  }
}

TEST(ProxyFor, ReadsUpperCaseVariablesFirst) {
  setProxyEnvironment({{"HTTP_PROXY", "http://upper:1"},
                       {"http_proxy", "http://lower:1"},
                       {"https_proxy", "http://lower-tls:1"},
                       {"no_proxy", "x.de"}});
  const ProxySettings settings = ProxySettings::fromEnvironment();
  EXPECT_EQ(settings.httpProxy, "http://upper:1");
  EXPECT_EQ(settings.httpsProxy, "http://lower-tls:1");
  EXPECT_EQ(settings.noProxy, "x.de");
}

// A host name only the proxy can resolve: the client can reach it through
// the proxy and in no other way.
class ProxyTest : public ::testing::Test {
 protected:
  subdms::SubstituteDms dms{dmsOptions()};
  subdms::RecordingProxy proxy{std::map<std::string, std::string>{{"dms.example", "127.0.0.1"}}};
  std::string remoteHost = "dms.example:" + std::to_string(dms.port());
};

TEST_F(ProxyTest, HttpToANonLocalHostGoesThroughTheProxy) {
  for (const char* variable : {"HTTP_PROXY", "http_proxy"}) {
    setProxyEnvironment({{variable, proxy.url()}});
    Config cfg = configFor(dms);
    cfg.Host = remoteHost;
    auto client = New(cfg);
    auto image = sync(*client, client->Thumbnail(1, 2, 10));
    ASSERT_TRUE(image) << variable << ": " << image.error().text();
    EXPECT_EQ(*image, "page 2 of doc 1");
  }
  const std::string base = "http://" + remoteHost + "/api/";
  const std::string login = "POST " + base + "connect/1?apiKey=key-123&pass=geheim&user=anna";
  const std::string thumb = "GET " + base + "thumbnail/1/page/2/height/10";
  EXPECT_EQ(proxy.seen(), (std::vector<std::string>{login, thumb, login, thumb}));
}

TEST_F(ProxyTest, ThisMachineIsReachedDirectlyWhateverTheEnvironment) {
  setProxyEnvironment({{"HTTP_PROXY", proxy.url()}, {"HTTPS_PROXY", proxy.url()}});
  for (const std::string& host : {dms.hostPort(), "localhost:" + std::to_string(dms.port())}) {
    Config cfg = configFor(dms);
    cfg.Host = host;
    const auto fresh = New(cfg);
    auto image = sync(*fresh, fresh->Thumbnail(1, 1, 10));
    ASSERT_TRUE(image) << host << ": " << image.error().text();
  }
  EXPECT_TRUE(proxy.seen().empty());
  EXPECT_EQ(dms.count(Route::Thumbnail), 2u);
}

TEST(ProxyTls, HttpsUsesTheProxyOnlyWhileCertificatesAreChecked) {
  subdms::SubstituteDms dms(dmsOptions(/*https=*/true));
  subdms::RecordingProxy proxy(std::map<std::string, std::string>{{"dms.example", "127.0.0.1"}});
  setProxyEnvironment({{"HTTPS_PROXY", proxy.url()}});
  Config cfg = configFor(dms);
  cfg.Proto = "https";
  cfg.Host = "dms.example:" + std::to_string(dms.port());

  // Checked: tunnelled through the proxy, then the self-signed certificate
  // is refused.
  auto checked = New(cfg);
  ASSERT_FALSE(checked->InsecureTLS());
  auto refused = sync(*checked, checked->Connect());
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().findUrlError(), nullptr) << refused.error().text();
  EXPECT_EQ(proxy.seen(), std::vector<std::string>{"CONNECT " + cfg.Host});
  EXPECT_EQ(dms.count(Route::Login), 0u);

  // Unchecked: never a proxy, so the name that only the proxy knows fails.
  cfg.Insecure = true;
  auto unchecked = New(cfg);
  ASSERT_TRUE(unchecked->InsecureTLS());
  auto direct = sync(*unchecked, unchecked->Connect());
  ASSERT_FALSE(direct);
  ASSERT_NE(direct.error().findUrlError(), nullptr) << direct.error().text();
  EXPECT_EQ(proxy.seen().size(), 1u);
}

TEST(ConnectionReuse, CallsFromThreadsInTurnShareOneConnection) {
  setProxyEnvironment({});
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  for (int i = 0; i < 6; ++i) {
    std::thread caller([&] { EXPECT_TRUE(sync(*client, client->Thumbnail(5, 1 + i % 2, 100))); });
    caller.join();
  }
  const auto requests = dms.requests();
  ASSERT_EQ(requests.size(), 7u);  // the login and six page images
  for (const auto& r : requests) EXPECT_EQ(r.connection, 1u) << r.target;
  EXPECT_EQ(dms.connectionsAccepted(), 1u);
}

// Every exchange runs on an easy handle of its own; each one uses the shared
// cookie store (and, checked by the sanitizer build's leak check, loses no
// memory on the way).
TEST(ConnectionReuse, EveryExchangeCarriesTheSessionCookie) {
  setProxyEnvironment({});
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(sync(*client, client->Thumbnail(5, 1, 100))) << i;
  const auto requests = dms.requests();
  ASSERT_EQ(requests.size(), 21u);  // the login and twenty page images
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_TRUE(requests[i].cookies.contains("JSESSIONID")) << i;
  }
  EXPECT_EQ(dms.count(Route::Login), 1u);
}

// Connections of a burst stay in the pool for the next one, up to the
// configured number, so that concurrent requests do not open a new DMS
// connection each. The DMS answers a burst's page images only once all four
// have arrived: the burst needs four connections at once, however slowly
// its threads start.
TEST(ConnectionReuse, IdleConnectionsOfABurstServeTheNextBurst) {
  struct Case {
    long maxIdle;  // Config::MaxIdleConns; 0 for the default
    size_t afterSecondBurst;
  };
  for (const Case c : {Case{0, 4}, Case{2, 6}, Case{1, 7}}) {
    setProxyEnvironment({});
    subdms::SubstituteDms dms(dmsOptions());
    auto together = std::make_shared<testsupport::Gathering>(4);
    dms.setHandler(Route::Thumbnail, [together](const subdms::Recorded&) {
      return together->arriveAndWait() ? answer(200, "together") : answer(503, "alone");
    });
    Config cfg = configFor(dms);
    cfg.MaxIdleConns = c.maxIdle;
    auto client = New(cfg);
    ASSERT_TRUE(sync(*client, client->Connect()));
    auto burst = [&] {
      std::vector<std::thread> callers;
      for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&] { EXPECT_TRUE(sync(*client, client->Thumbnail(1, 1, 1))); });
      }
      for (auto& caller : callers) caller.join();
    };
    burst();  // the login's connection and three new ones
    EXPECT_EQ(dms.connectionsAccepted(), 4u) << c.maxIdle;
    burst();  // as many kept as allowed, the rest opened anew
    EXPECT_EQ(dms.connectionsAccepted(), c.afterSecondBurst) << c.maxIdle;
  }
}

TEST(Concurrency, ManyThreadsKeepWorkingWhileSessionsAreRevoked) {
  setProxyEnvironment({});
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  constexpr int kThreads = 8;
  constexpr int kCallsPerThread = 25;
  std::atomic<int> done{0};
  std::atomic<int> succeeded{0};
  std::thread storm([&] {
    while (done.load() < kThreads) {
      dms.revokeSessions();
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < kCallsPerThread; ++i) {
        const int64_t page = 1 + (t + i) % 2;
        auto image = sync(*client, client->Thumbnail(5, page, 100));
        if (image) {
          ++succeeded;
          EXPECT_EQ(*image, "page " + std::to_string(page) + " of doc 5");
        } else {
          // Revoked again between re-login and repeat: the second 401 counts.
          EXPECT_EQ(image.error().text(),
                    "Tarvik GET thumbnail/5/page/" + std::to_string(page) +
                        "/height/100: HTTP 401: Keine gültige Sitzung (nicht angemeldet oder "
                        "abgelaufen)");
        }
      }
      ++done;
    });
  }
  for (auto& w : workers) w.join();
  storm.join();
  EXPECT_GT(succeeded.load(), 0);
  // Every call costs one page request, and one more after a first 401.
  // Calls answered 401 at about the same time share one login: at most one
  // login per first 401, and the first of all.
  const size_t calls = kThreads * kCallsPerThread;
  const size_t thumbnails = dms.count(Route::Thumbnail);
  const size_t failed = calls - static_cast<size_t>(succeeded.load());
  EXPECT_GE(thumbnails, calls + failed);
  EXPECT_GE(dms.count(Route::Login), 1u);
  EXPECT_LE(dms.count(Route::Login), thumbnails - calls + 1);
}

// Exchanges that end while the transport is busy starting others must be
// handed back at once, not when the transport next wakes for something
// else (its idle wait is a second long).
TEST(Concurrency, NoExchangeWaitsForTheTransportToWakeAgain) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's slowdown blurs the latency this test measures";
#endif
  setProxyEnvironment({});
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));
  std::atomic<long long> slowestMs = 0;
  std::atomic<int> failures = 0;
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 60; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!sync(*client, client->Thumbnail(1, 1, 1))) ++failures;
        const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count();
        long long seen = slowestMs.load();
        while (ms > seen && !slowestMs.compare_exchange_weak(seen, ms)) {
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LT(slowestMs.load(), 800) << "an exchange waited for the transport's idle timeout";
}

TEST(Concurrency, ClientsComeAndGoWhileOthersWork) {
  setProxyEnvironment({});
  subdms::SubstituteDms dms(dmsOptions());
  std::vector<std::thread> users;
  for (int t = 0; t < 4; ++t) {
    users.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto client = New(configFor(dms));
        if (i % 2 == 0) {
          EXPECT_TRUE(sync(*client, client->Thumbnail(1, 1, 1)));
        }
      }
    });
  }
  for (auto& u : users) u.join();
  EXPECT_EQ(dms.count(Route::Thumbnail), 20u);
}

}  // namespace
}  // namespace tarvik
