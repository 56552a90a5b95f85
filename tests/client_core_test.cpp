// The DMS client core against the substitute DMS on loopback: construction,
// login, session, the request pipeline, error texts and credential masking.
#include <gtest/gtest.h>

#include "base/query.h"
#include "tarvik/client.h"
#include "tarvik/client_probe.h"
#include "tests/client_fixture.h"
#include "tests/support/sync.h"

namespace tarvik {
namespace {

using clienttest::answer;
using clienttest::configFor;
using clienttest::dmsOptions;
using clienttest::routesOf;
using internal::ClientProbe;
using subdms::Route;
using testsupport::sync;

constexpr char kMaskedLoginQuery[] = "?apiKey=%2A%2A%2A&pass=%2A%2A%2A&user=%2A%2A%2A";

TEST(New, FillsDefaultsAndBuildsTheBaseURL) {
  auto client = New(Config{});
  EXPECT_EQ(client->config().Proto, "http");
  EXPECT_EQ(client->config().Host, "localhost:8180");
  EXPECT_EQ(client->config().Archive, "1");
  EXPECT_EQ(client->baseURL(), "http://localhost:8180/api/");
  EXPECT_FALSE(client->InsecureTLS());
  EXPECT_FALSE(ClientProbe::connected(*client));

  Config given{"https", "dms:1", "7", "u", "p", "k", true};
  auto kept = New(given);
  EXPECT_EQ(kept->config().Archive, "7");
  EXPECT_EQ(kept->config().User, "u");
  EXPECT_TRUE(kept->config().Insecure);
  EXPECT_EQ(kept->baseURL(), "https://dms:1/api/");
}

TEST(New, AppliesOptionsInOrder) {
  std::string order;
  auto client = New(Config{}, {[&](Client& c) { order += "a" + c.config().Archive; },
                               [&](Client&) { order += "b"; }});
  EXPECT_EQ(order, "a1b");
}

TEST(New, SwitchesCertificateChecksOffOnlyForHttpsToThisMachineOrWhenAsked) {
  struct Case {
    std::string proto, host;
    bool insecure, wantInsecureTLS;
  };
  const Case cases[] = {
      {"https", "localhost:8180", false, true},
      {"https", "LOCALHOST:8180", false, true},
      {"https", "localhost", false, true},
      {"https", "127.0.0.1:8180", false, true},
      {"https", "127.200.3.4:8180", false, true},
      {"https", "[::1]:8180", false, true},
      {"https", "::1", false, true},
      {"https", "localhost.:8180", false, false},
      {"https", "0.0.0.0:8180", false, false},
      {"https", "dms.firma.de:8180", false, false},
      {"https", "dms.firma.de:8180", true, true},
      {"http", "dms.firma.de:8180", true, false},
      {"http", "localhost:8180", false, false},
      {"HTTPS", "dms.firma.de:8180", true, false},
      {"HTTPS", "localhost:8180", false, false},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Proto = c.proto;
    cfg.Host = c.host;
    cfg.Insecure = c.insecure;
    EXPECT_EQ(New(cfg)->InsecureTLS(), c.wantInsecureTLS)
        << c.proto << " " << c.host << " insecure=" << c.insecure;
  }
}

TEST(IsLocalHost, KnowsLocalhostAndLoopbackWithoutResolving) {
  struct Case {
    std::string host;
    bool want;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LocalHost:8180", true},
      {"localhost:", true},
      {"[localhost]:80", true},
      {"127.0.0.1", true},
      {"127.255.255.254:1", true},
      {"[::1]:8180", true},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:127.0.0.1", true},
      {"[::ffff:127.0.0.9]:443", true},
      {"localhost.", false},
      {"0.0.0.0:8180", false},
      {"::", false},
      {"10.0.0.1", false},
      {"127.0.0.01", false},
      {"127.1", false},
      {"::1%lo", false},
      {"vm", false},
      {"", false},
      {"localhost:80:90", false},
      {"dms.example:8180", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLocalHost(c.host), c.want) << c.host;
}

TEST(Scrub, MasksEveryCredentialPlainAndQueryEscaped) {
  Config cfg;
  cfg.User = "anna m";
  cfg.Pass = "p&ss";
  cfg.APIKey = "K1";
  auto client = New(cfg);
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"no secret here", "no secret here"},
      {"user anna m, pass p&ss, key K1", "user ***, pass ***, key ***"},
      {"user=anna+m&pass=p%26ss", "user=***&pass=***"},
      {"xK1xK1K1", "x***x******"},           // inside words, no overlap
      {"k1 ANNA M P&SS", "k1 ANNA M P&SS"},  // letter case counts
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(client->scrub(c.in), c.want) << c.in;

  // Empty credentials replace nothing.
  EXPECT_EQ(New(Config{})->scrub("any text"), "any text");
}

TEST(Scrub, MasksTheLoginsOfTheProxyURLsAsWrittenDecodedAndQueryEscaped) {
  Config cfg;
  cfg.Pass = "dms-pass";
  ProxySettings proxies;
  proxies.httpsProxy = "http://px%20user:Px%40Geheim%2B9@proxy.example:3128";
  proxies.httpProxy = "plain:Nur-Http-7@other:8080";  // no scheme: an http proxy
  proxies.noProxy = "dms-pass-nicht,localhost";       // holds no login
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"Proxy-Anmeldung px user / Px@Geheim+9 abgelehnt", "Proxy-Anmeldung *** / *** abgelehnt"},
      {"as written: px%20user:Px%40Geheim%2B9@", "as written: ***:***@"},
      {"query-escaped: px+user Px%40Geheim%2B9", "query-escaped: *** ***"},
      {"plain Nur-Http-7, dms-pass", "*** ***, ***"},
      {"localhost proxy.example", "localhost proxy.example"},
  };
  for (const auto& c : cases) EXPECT_EQ(scrub(c.in, cfg, proxies), c.want) << c.in;

  // Proxies without a login, or none, mask nothing of their own.
  ProxySettings bare;
  bare.httpProxy = "http://proxy.example:3128";
  EXPECT_EQ(scrub("http://proxy.example:3128", Config{}, bare), "http://proxy.example:3128");
  EXPECT_EQ(scrub("any text", Config{}, ProxySettings{}), "any text");
}

TEST(RedactProxyURL, ReplacesTheUserInformationAlsoOfABrokenURL) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"https://pxuser:Px-Geheim-9@proxy.example:3128", "https://***@proxy.example:3128"},
      {"http://pxuser@proxy.example", "http://***@proxy.example"},
      {"socks5://u:p@[2001:db8::1]:1080", "socks5://***@[2001:db8::1]:1080"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"proxy.example:3128", "proxy.example:3128"},
      {"pxuser:pw@proxy.example:3128", "***@proxy.example:3128"},  // no scheme
      {"http://u:p@ss/w#rd@bad host:1", "http://***@bad host:1"},  // up to the last "@"
      {"http://u:a://b@host", "http://***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redactProxyURL(c.in), c.want) << c.in;
}

TEST(RedactURL, MasksTheCredentialParametersByName) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"http://h:1/api/connect/1?apiKey=k&pass=p&user=u",
       "http://h:1/api/connect/1?apiKey=%2A%2A%2A&pass=%2A%2A%2A&user=%2A%2A%2A"},
      {"http://h/api/connect/1?user=u&x=a+b&apiKey=",
       "http://h/api/connect/1?apiKey=%2A%2A%2A&user=%2A%2A%2A&x=a+b"},
      {"http://h/p?pass=1&pass=2", "http://h/p?pass=%2A%2A%2A"},
      {"http://h/p?Pass=1", "http://h/p?Pass=1"},  // names match exactly
      {"http://h/p?b=%7e&a=1#frag", "http://h/p?a=1&b=~#frag"},
      {"http://h/p?bad=%zz&user=u", "http://h/p?user=%2A%2A%2A"},
      {"http://h/p?a;b=1&user=u", "http://h/p?user=%2A%2A%2A"},
      {"http://h/p", "http://h/p"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p?%zz", "http://h/p?%zz"},  // no usable pair: unchanged
      // Pairs that could hide behind a second "?" or in the fragment: cut.
      {"http://h/p?user=a b#x?pass=1", "http://h/p?<redacted>"},
      {"http://h?x/api/connect/1?apiKey=k&pass=p&user=u", "http://h?<redacted>"},
      {"http://h#/api/connect/1?apiKey=k&pass=p&user=u", "http://h#/api/connect/1?<redacted>"},
      {"http://h/api/connect/1?x?apiKey=k&pass=p&user=u", "http://h/api/connect/1?<redacted>"},
      {"http://h/p?user=u\n", "http://h/p?<redacted>"},  // control bytes make it unusable
      {"http://local host/api/connect/1?user=u&pass=p",
       "http://local host/api/connect/1?<redacted>"},
      {"http://local host/api/x", "http://local host/api/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURL(c.in), c.want) << c.in;
}

TEST(RedactError, KeepsOnlyTheURLErrorWithItsURLMasked) {
  const base::Error urlError = base::Error::urlError(
      "Post", "http://h/api/connect/1?pass=geheim&user=anna", base::Error("connection refused"));
  const base::Error wrapped = base::Error::wrap("Tarvik connect: ", urlError);
  const base::Error redacted = redactError(wrapped);
  ASSERT_TRUE(redacted.isUrlError());
  EXPECT_EQ(redacted.op(), "Post");
  EXPECT_EQ(redacted.text(),
            "Post \"http://h/api/connect/1?pass=%2A%2A%2A&user=%2A%2A%2A\": connection refused");
  ASSERT_NE(redacted.cause(), nullptr);
  EXPECT_EQ(redacted.cause()->text(), "connection refused");

  const base::Error plain("unexpected EOF");
  EXPECT_EQ(redactError(plain).text(), "unexpected EOF");
  EXPECT_FALSE(redactError(plain).isUrlError());
}

TEST(Login, SendsTheCredentialsAsASortedEscapedQueryWithoutBody) {
  struct Case {
    std::string user, pass, apiKey, wantQuery;
  };
  const Case cases[] = {
      {"anna", "geheim", "key-123", "apiKey=key-123&pass=geheim&user=anna"},
      {"", "", "K/ä~", "apiKey=K%2F%C3%A4~&pass=&user="},
      {"Max Mü&ller", "a+b=c", "", "apiKey=&pass=a%2Bb%3Dc&user=Max+M%C3%BC%26ller"},
  };
  for (const auto& c : cases) {
    subdms::SubstituteDms dms;
    Config cfg;
    cfg.Host = dms.hostPort();
    cfg.Archive = "7";
    cfg.User = c.user;
    cfg.Pass = c.pass;
    cfg.APIKey = c.apiKey;
    dms.enqueue(Route::Login, answer(204));
    auto client = New(cfg);
    ASSERT_TRUE(sync(*client, client->Connect())) << c.wantQuery;
    const auto logins = dms.requests(Route::Login);
    ASSERT_EQ(logins.size(), 1u);
    const auto& login = logins[0];
    EXPECT_EQ(login.method, "POST");
    EXPECT_EQ(login.target, "/api/connect/7?" + c.wantQuery);
    EXPECT_EQ(login.header("Content-Length"), "0");
    EXPECT_EQ(login.header("Accept"), "*/*");
    EXPECT_FALSE(login.hasHeader("Content-Type"));
    EXPECT_FALSE(login.hasHeader("Expect"));
    EXPECT_FALSE(login.hasHeader("Transfer-Encoding"));
    EXPECT_TRUE(login.body.empty());
    EXPECT_TRUE(ClientProbe::connected(*client));
  }
}

TEST(Login, AnyTwoHundredIsSuccessWhateverTheBody) {
  subdms::SubstituteDms dms;
  for (int status : {200, 201, 299}) {
    dms.enqueue(Route::Login, answer(status, "not even json"));
    auto client = New(configFor(dms));
    EXPECT_TRUE(sync(*client, client->Connect())) << status;
    EXPECT_TRUE(ClientProbe::connected(*client));
  }
}

TEST(Login, RefusedLoginQuotesTheMaskedBodyAndFailsTheCall) {
  subdms::SubstituteDms dms(dmsOptions());
  Config cfg = configFor(dms);
  cfg.Pass = "falsch";
  auto client = New(cfg);

  auto image = sync(*client, client->Thumbnail(1, 1, 100));
  ASSERT_FALSE(image);
  // The DMS quotes the user name; the client masks it.
  EXPECT_EQ(image.error().text(),
            "Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 401: "
            "Login fehlgeschlagen für Benutzer ***");
  EXPECT_FALSE(ClientProbe::connected(*client));
  EXPECT_EQ(routesOf(dms.requests()), std::vector<Route>{Route::Login});

  // No back-off: the next call tries the login again.
  EXPECT_FALSE(sync(*client, client->Thumbnail(1, 1, 100)));
  EXPECT_EQ(dms.count(Route::Login), 2u);
}

TEST(Login, AnUnreadableLoginAnswerIsWrappedButNotAURLError) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::Login,
              answer(200, std::string(500, 'x'), [](auto& a) { a.truncateAfter = 10; }));
  auto client = New(configFor(dms));
  auto status = sync(*client, client->Connect());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text().rfind("Tarvik connect: ", 0), 0u) << status.error().text();
  EXPECT_EQ(status.error().findUrlError(), nullptr) << status.error().text();
  EXPECT_FALSE(ClientProbe::connected(*client));
}

TEST(Session, TheLoginCookieCarriesEveryLaterCall) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  for (int i = 0; i < 3; ++i) {
    auto image = sync(*client, client->Thumbnail(5, 2, 300));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, "page 2 of doc 5");
  }
  const auto requests = dms.requests();
  ASSERT_EQ(routesOf(requests), (std::vector<Route>{Route::Login, Route::Thumbnail,
                                                    Route::Thumbnail, Route::Thumbnail}));
  EXPECT_TRUE(requests[0].cookies.empty());
  const std::string session = requests[1].cookies.at("JSESSIONID");
  EXPECT_FALSE(session.empty());
  for (size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].cookies.at("JSESSIONID"), session);
    EXPECT_EQ(requests[i].header("Accept"), "*/*");
    EXPECT_FALSE(requests[i].hasHeader("Content-Length"));
    EXPECT_FALSE(requests[i].hasHeader("Content-Type"));
  }
}

TEST(Session, A401CostsOneReloginAndOneRepeat) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Thumbnail(1, 1, 100)));
  dms.clearRecord();
  dms.revokeSessions();

  auto image = sync(*client, client->Thumbnail(1, 2, 100));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, "page 2 of doc 1");
  const auto requests = dms.requests();
  ASSERT_EQ(routesOf(requests),
            (std::vector<Route>{Route::Thumbnail, Route::Login, Route::Thumbnail}));
  EXPECT_NE(requests[0].cookies.at("JSESSIONID"), requests[2].cookies.at("JSESSIONID"));
}

TEST(Session, ASecond401IsAStatusErrorAndLeavesTheLoginStanding) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));
  dms.clearRecord();
  const subdms::Answer refused = answer(401, "  Sitzung abgelaufen\n");
  dms.enqueue(Route::Thumbnail, refused);
  dms.enqueue(Route::Thumbnail, refused);

  auto image = sync(*client, client->Thumbnail(5, 0, -5));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(),
            "Tarvik GET thumbnail/5/page/1/height/1080: HTTP 401: Sitzung abgelaufen");
  EXPECT_EQ(routesOf(dms.requests()),
            (std::vector<Route>{Route::Thumbnail, Route::Login, Route::Thumbnail}));
  EXPECT_TRUE(ClientProbe::connected(*client));

  // The next call goes straight to the DMS; refused again, one more re-login.
  dms.clearRecord();
  dms.enqueue(Route::Thumbnail, refused);
  EXPECT_TRUE(sync(*client, client->Thumbnail(5, 1, 10)));
  EXPECT_EQ(routesOf(dms.requests()),
            (std::vector<Route>{Route::Thumbnail, Route::Login, Route::Thumbnail}));
}

TEST(Session, AFailedReloginIsTheCallsError) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));
  dms.enqueue(Route::Thumbnail, answer(401));
  dms.enqueue(Route::Login, answer(503, "wartung für anna"));
  auto image = sync(*client, client->Thumbnail(1, 1, 1));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(),
            "Tarvik connect fehlgeschlagen (Login/Credentials?): HTTP 503: wartung für ***");
  EXPECT_FALSE(ClientProbe::connected(*client));
}

TEST(Thumbnail, FillsDefaultsAndSendsIdsUnchanged) {
  struct Case {
    int64_t doc, page, height;
    std::string wantPath;
  };
  const Case cases[] = {
      {5, 2, 300, "/api/thumbnail/5/page/2/height/300"},
      {5, 0, -5, "/api/thumbnail/5/page/1/height/1080"},
      {5, -1, 0, "/api/thumbnail/5/page/1/height/1080"},
      {0, 1, 1, "/api/thumbnail/0/page/1/height/1"},
      {-7, 3, 9, "/api/thumbnail/-7/page/3/height/9"},
      {INT64_MAX, INT64_MAX, INT64_MAX,
       "/api/thumbnail/9223372036854775807/page/9223372036854775807/height/9223372036854775807"},
  };
  subdms::SubstituteDms dms(dmsOptions());
  dms.setHandler(Route::Thumbnail, [](const subdms::Recorded&) {
    return answer(200, std::string("\x89PNG\r\n\x1a\n\0bytes", 14));
  });
  auto client = New(configFor(dms));
  for (const auto& c : cases) {
    dms.clearRecord();
    auto image = sync(*client, client->Thumbnail(c.doc, c.page, c.height));
    ASSERT_TRUE(image) << image.error().text();
    EXPECT_EQ(*image, std::string("\x89PNG\r\n\x1a\n\0bytes", 14));
    const auto thumbs = dms.requests(Route::Thumbnail);
    ASSERT_EQ(thumbs.size(), 1u);
    EXPECT_EQ(thumbs[0].target, c.wantPath);
    EXPECT_EQ(thumbs[0].method, "GET");
  }
}

TEST(Thumbnail, AMissingPageIsAStatusErrorWithTheMaskedBody) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  auto image = sync(*client, client->Thumbnail(5, 9, 0));
  ASSERT_FALSE(image);
  EXPECT_EQ(image.error().text(),
            "Tarvik GET thumbnail/5/page/9/height/1080: HTTP 404: Seite nicht gefunden");

  Config cfg = configFor(dms);
  cfg.User = "a b";
  cfg.Pass = "x&y";
  dms.setHandler(Route::Login, [](const subdms::Recorded&) {
    return answer(200, "", [](auto& a) { a.setCookies = {"JSESSIONID=s; Path=/"}; });
  });
  dms.enqueue(Route::Thumbnail, answer(500, "\n user=a+b pass=x%26y key-123 a b x&y xy \t"));
  const auto fresh = New(cfg);
  auto leaky = sync(*fresh, fresh->Thumbnail(1, 1, 1));
  ASSERT_FALSE(leaky);
  EXPECT_EQ(leaky.error().text(),
            "Tarvik GET thumbnail/1/page/1/height/1: HTTP 500: user=*** pass=*** *** *** *** xy");
}

TEST(Transport, AStoppedDmsGivesTheMaskedURLError) {
  Config cfg;
  cfg.Host = "127.0.0.1:" + std::to_string(clienttest::closedPort());
  cfg.User = "anna";
  cfg.Pass = "geheim";
  cfg.APIKey = "key-123";
  auto client = New(cfg);
  auto image = sync(*client, client->Thumbnail(1, 1, 1));
  ASSERT_FALSE(image);
  const std::string prefix =
      "Tarvik connect: Post \"http://" + cfg.Host + "/api/connect/1" + kMaskedLoginQuery + "\": ";
  EXPECT_EQ(image.error().text().substr(0, prefix.size()), prefix) << image.error().text();
  EXPECT_GT(image.error().text().size(), prefix.size());
  const base::Error* urlError = image.error().findUrlError();
  ASSERT_NE(urlError, nullptr);
  EXPECT_EQ(urlError->op(), "Post");
  EXPECT_EQ(urlError->url(), "http://" + cfg.Host + "/api/connect/1" + kMaskedLoginQuery);
  for (const char* secret : {"anna", "geheim", "key-123"}) {
    EXPECT_EQ(image.error().text().find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(ClientProbe::connected(*client));
}

// A "?" or "#" in the host or the archive moves the login query out of
// the place where redactURL masks it by name; the URL is cut instead.
TEST(Transport, AHostOrArchiveWithQuestionMarkOrHashNeverShowsTheCredentials) {
  const std::string host = "127.0.0.1:" + std::to_string(clienttest::closedPort());
  struct Case {
    std::string host, archive;
  };
  const Case cases[] = {
      {host + "#", "1"},
      {host + "?x", "1"},
      {host, "1#"},
      {host, "1?x"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.Host = c.host;
    cfg.Archive = c.archive;
    cfg.User = "anna";
    cfg.Pass = "geheim";
    cfg.APIKey = "key-123";
    const auto fresh = New(cfg);
    auto status = sync(*fresh, fresh->Connect());
    ASSERT_FALSE(status) << c.host << " " << c.archive;
    const std::string& text = status.error().text();
    EXPECT_NE(text.find("?<redacted>"), std::string::npos) << text;
    for (const char* secret : {"anna", "geheim", "key-123"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
}

TEST(Transport, AnUnparseableHostGivesTheParseErrorWithoutQuery) {
  Config cfg;
  cfg.Host = "local host:8180";
  cfg.Pass = "geheim";
  auto client = New(cfg);
  auto status = sync(*client, client->Connect());
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().text(),
            "Tarvik connect: parse \"http://local host:8180/api/connect/1?<redacted>\": "
            "invalid character \" \" in URL");
  ASSERT_NE(status.error().findUrlError(), nullptr);
  EXPECT_EQ(status.error().findUrlError()->op(), "parse");
}

TEST(Transport, AConnectionClosedWithoutAnswerIsAMaskedURLError) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::Login, answer(200, "", [](auto& a) { a.drop = true; }));
  const auto fresh = New(configFor(dms));
  auto status = sync(*fresh, fresh->Connect());
  ASSERT_FALSE(status);
  const base::Error* urlError = status.error().findUrlError();
  ASSERT_NE(urlError, nullptr) << status.error().text();
  EXPECT_EQ(urlError->op(), "Post");
  EXPECT_EQ(urlError->url(), dms.url() + "/api/connect/1" + kMaskedLoginQuery);
  EXPECT_EQ(status.error().text().rfind("Tarvik connect: Post ", 0), 0u) << status.error().text();
}

TEST(Transport, DecodesGzipAndReportsUnreadableBodiesUnmasked) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));

  dms.enqueue(Route::Thumbnail,
              answer(200, std::string(5000, 'z') + "end", [](auto& a) { a.gzip = true; }));
  auto image = sync(*client, client->Thumbnail(1, 1, 1));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, std::string(5000, 'z') + "end");
  EXPECT_NE(dms.requests(Route::Thumbnail).back().header("Accept-Encoding").find("gzip"),
            std::string::npos);

  // The header arrived, the body did not: a read error, neither a URL error
  // nor a status error.
  const subdms::Answer broken[] = {
      answer(200, std::string(2000, 'q'),
             [](auto& a) {
               a.gzip = true;
               a.corruptGzip = true;
             }),
      answer(200, std::string(2000, 'q'), [](auto& a) { a.truncateAfter = 100; }),
  };
  for (const auto& answer : broken) {
    dms.enqueue(Route::Thumbnail, answer);
    auto cut = sync(*client, client->Thumbnail(1, 1, 1));
    ASSERT_FALSE(cut);
    EXPECT_FALSE(cut.error().isUrlError()) << cut.error().text();
    EXPECT_EQ(cut.error().findUrlError(), nullptr);
    EXPECT_EQ(cut.error().text().find("Tarvik"), std::string::npos) << cut.error().text();
    EXPECT_FALSE(cut.error().text().empty());
  }
}

TEST(Transport, FollowsRedirectsUpToTen) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));

  dms.enqueue(Route::Thumbnail,
              answer(302, "", [](auto& a) { a.redirectTo = "/api/thumbnail/5/page/2/height/1"; }));
  auto image = sync(*client, client->Thumbnail(1, 1, 1));
  ASSERT_TRUE(image) << image.error().text();
  EXPECT_EQ(*image, "page 2 of doc 5");

  dms.setHandler(Route::Thumbnail, [](const subdms::Recorded& r) {
    return answer(302, "", [&](auto& a) { a.redirectTo = r.path; });  // forever
  });
  dms.clearRecord();
  auto looping = sync(*client, client->Thumbnail(1, 1, 1));
  ASSERT_FALSE(looping);
  ASSERT_TRUE(looping.error().isUrlError()) << looping.error().text();
  EXPECT_EQ(looping.error().op(), "Get");
  EXPECT_EQ(dms.count(Route::Thumbnail), 11u);  // the call and ten redirects
}

TEST(Transport, APostRedirectedWith303BecomesAGet) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::Login,
              answer(303, "", [](auto& a) { a.redirectTo = "/api/thumbnail/1/page/1/height/1"; }));
  dms.setHandler(Route::Thumbnail, [](const subdms::Recorded& r) {
    return answer(200, r.method, [](auto& a) { a.setCookies = {"JSESSIONID=s; Path=/"}; });
  });
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));
  const auto requests = dms.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_TRUE(requests[1].body.empty());
}

TEST(Transport, HttpsToThisMachineWorksWithCertificateChecksOff) {
  subdms::SubstituteDms dms(dmsOptions(/*https=*/true));
  for (const std::string& host : {dms.hostPort(), "localhost:" + std::to_string(dms.port())}) {
    Config cfg = configFor(dms);
    cfg.Proto = "https";
    cfg.Host = host;
    auto client = New(cfg);
    EXPECT_TRUE(client->InsecureTLS());
    auto image = sync(*client, client->Thumbnail(1, 1, 1));
    ASSERT_TRUE(image) << host << ": " << image.error().text();
    EXPECT_EQ(*image, "page 1 of doc 1");
  }

  // Upper-case HTTPS keeps the checks on: the self-signed certificate fails.
  Config checked = configFor(dms);
  checked.Proto = "HTTPS";
  checked.Insecure = true;
  auto client = New(checked);
  EXPECT_FALSE(client->InsecureTLS());
  auto refused = sync(*client, client->Connect());
  ASSERT_FALSE(refused);
  const base::Error* urlError = refused.error().findUrlError();
  ASSERT_NE(urlError, nullptr) << refused.error().text();
  EXPECT_EQ(urlError->op(), "Post");
}

TEST(Pipeline, GetJSONNeedsABodyAndPostJSONDoesNot) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  dms.enqueue(Route::ClassifyAttributes, answer(200, ""));
  auto empty = sync(*client, ClientProbe::getJSON(*client, "classifyAttributes"));
  ASSERT_FALSE(empty);
  EXPECT_FALSE(empty.error().isUrlError());

  dms.enqueue(Route::ClassifyAttributes, answer(200, " {\"A\": \"b\"} "));
  auto object = sync(*client, ClientProbe::getJSON(*client, "classifyAttributes"));
  ASSERT_TRUE(object) << object.error().text();
  EXPECT_EQ(object->at("A").as_string(), "b");

  dms.enqueue(Route::SearchDocuments, answer(200, ""));
  auto nothing =
      sync(*client, ClientProbe::postJSON(*client, "searchDocuments", std::nullopt, "[]"));
  ASSERT_TRUE(nothing) << nothing.error().text();
  EXPECT_FALSE(nothing->has_value());

  dms.enqueue(Route::SearchDocuments, answer(200, "[1"));
  EXPECT_FALSE(
      sync(*client, ClientProbe::postJSON(*client, "searchDocuments", std::nullopt, "[]")));

  // No body at all: a POST with Content-Length 0 and the JSON content type.
  dms.enqueue(Route::SearchDocuments, answer(200, "null"));
  auto null = sync(*client, ClientProbe::postJSON(
                                *client, "searchDocuments",
                                base::FormValues{{"b", {"2"}}, {"a", {"1 2", "3"}}}, std::nullopt));
  ASSERT_TRUE(null) << null.error().text();
  ASSERT_TRUE(null->has_value());
  EXPECT_TRUE((*null)->is_null());
  const auto posted = dms.requests(Route::SearchDocuments).back();
  EXPECT_EQ(posted.target, "/api/searchDocuments?a=1+2&a=3&b=2");
  EXPECT_EQ(posted.header("Content-Type"), "application/json");
  EXPECT_EQ(posted.header("Content-Length"), "0");
}

TEST(Pipeline, AQueryWithoutNamesAddsNoQuestionMark) {
  subdms::SubstituteDms dms(dmsOptions());
  auto client = New(configFor(dms));
  ASSERT_TRUE(sync(*client, client->Connect()));
  auto answer =
      sync(*client, ClientProbe::doRequest(*client, {"GET", "thumbnail/1/page/1/height/1",
                                                     base::FormValues{}, std::nullopt, ""}));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(dms.requests(Route::Thumbnail).back().target, "/api/thumbnail/1/page/1/height/1");
}

TEST(Pipeline, DoRequestJudgesNoStatusAndReturnsTheHeaderFields) {
  subdms::SubstituteDms dms(dmsOptions());
  dms.enqueue(Route::Thumbnail, answer(418, "teapot", [](auto& a) {
                a.headers = {{"X-Eins", "1"}, {"X-Eins", "2"}};
              }));
  auto client = New(configFor(dms));
  auto answer = sync(*client, ClientProbe::doRequest(*client, {"GET", "thumbnail/1/page/1/height/1",
                                                               std::nullopt, std::nullopt, ""}));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 418);
  EXPECT_EQ(answer->body, "teapot");
  std::vector<std::string> values;
  for (const auto& [name, value] : answer->headers) {
    if (name == "X-Eins") values.push_back(value);
  }
  EXPECT_EQ(values, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(dms.count(Route::Login), 0u);
}

}  // namespace
}  // namespace tarvik
