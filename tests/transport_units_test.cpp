// The parts of the DMS transport that need no network: answer framing fed
// byte by byte, content decoding, the redirect rules, Location resolution,
// Set-Cookie and cookie dates, the cookie store over time, proxy URLs,
// URLs split after a known origin.
#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <chrono>
#include <cstdio>

#include "tarvik/answer_parser.h"
#include "tarvik/answer_reader.h"
#include "tarvik/content_coding.h"
#include "tarvik/cookie_store.h"
#include "tarvik/proxy_settings.h"
#include "tarvik/redirect.h"
#include "tarvik/url_tail.h"
#include "testing/gzip.h"

namespace tarvik {
namespace {

using namespace std::chrono_literals;

// What a connection makes of bytes that arrive in pieces of the given
// size.
struct Parsed {
  bool lengthFramed = false;  // the body's length was announced
  bool adopted = false;       // the body kept the read buffer's storage
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool keepAlive = false;
  std::string error;    // "" when the answer was read
  size_t leftover = 0;  // bytes behind the answer
};

// roomy: the buffer is sized as after a large answer, too large for a
// short body to keep its storage; a fresh one is small enough.
Parsed parseInPieces(std::string_view wire, size_t piece, bool head, bool endAfter,
                     bool roomy = false) {
  ReadBuffer buffer;
  if (roomy) buffer.sizeFor(size_t{1} << 20);
  AnswerReader reader(buffer, head, AnswerParser::kNoBodyLimit);
  AnswerParser& parser = reader.parser();
  const auto fed = feedFromMemory(reader, buffer, wire, piece, endAfter);
  Parsed out;
  if (!fed) {
    out.error = fed.error().text();
    return out;
  }
  out.leftover = *fed;
  out.lengthFramed = parser.framing() == AnswerParser::Framing::Length;
  out.adopted = reader.adopted();
  out.status = parser.status();
  out.keepAlive = parser.keepAlive();
  out.headers = parser.takeHeaders();
  out.body = std::string(parser.takeBody().view());
  return out;
}

TEST(AnswerParser, FramesEveryKindOfAnswerWhereverTheBytesAreSplit) {
  struct Case {
    std::string name;
    std::string wire;
    bool head = false;
    int status;
    std::string body;
    bool keepAlive;
    size_t leftover = 0;
  };
  const std::string image(3000, '\x89');
  const Case cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, 200, "hello", true},
      {"large length", "HTTP/1.1 200 OK\r\nContent-Length: 3000\r\n\r\n" + image, false, 200, image,
       true},
      {"no reason", "HTTP/1.1 404 \r\nContent-Length: 0\r\n\r\n", false, 404, "", true},
      {"close", "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok", false, 200,
       "ok", false},
      {"http/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok", false},
      {"http/1.0 keep-alive",
       "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", false, 200, "ok",
       true},
      {"chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=1\r\nhello\r\n1\r\n \r\n"
       "5\r\nworld\r\n0\r\nTrailer: t\r\n\r\n",
       false, 200, "hello world", true},
      {"until close", "HTTP/1.1 200 OK\r\n\r\nall of it", false, 200, "all of it", false},
      {"interim answers first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 1\r\n\r\nx",
       false, 201, "x", true},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", false, 204, "", true},
      {"not modified", "HTTP/1.1 304 Not Modified\r\nContent-Length: 99\r\n\r\n", false, 304, "",
       true},
      {"head", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", true, 200, "", true},
      {"bytes behind", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA", false, 200, "ok",
       true, 5},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{7}, size_t{64}, c.wire.size()}) {
      for (const bool roomy : {false, true}) {
        SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece) +
                     (roomy ? ", roomy buffer" : ", fresh buffer"));
        const Parsed got = parseInPieces(c.wire, piece, c.head, /*endAfter=*/true, roomy);
        ASSERT_EQ(got.error, "");
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(got.body, c.body);
        EXPECT_EQ(got.keepAlive, c.keepAlive);
        EXPECT_EQ(got.leftover, c.leftover);
        // A body of announced length with nothing behind it keeps a fresh
        // buffer's storage, never a roomy one's.
        if (got.lengthFramed && c.leftover == 0) {
          EXPECT_EQ(got.adopted, !roomy);
        }
      }
    }
  }
}

// The storage a body took over is the body's alone: the buffer reads the
// next answers into storage of its own, sized as the pool sizes it.
TEST(AnswerParser, ABodyThatKeptTheBuffersStorageSurvivesTheNextAnswers) {
  ReadBuffer buffer;
  std::vector<std::string> sent;
  std::vector<Body> kept;
  for (const size_t size :
       {size_t{3000}, size_t{17000}, size_t{17500}, size_t{16000}, size_t{40}}) {
    SCOPED_TRACE("body of " + std::to_string(size));
    std::string body(size, static_cast<char>('a' + sent.size()));
    body.back() = '!';
    const std::string wire =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
    AnswerReader reader(buffer, false, AnswerParser::kNoBodyLimit);
    const auto fed = feedFromMemory(reader, buffer, wire, wire.size(), /*connectionEnds=*/false);
    ASSERT_TRUE(fed) << fed.error().text();
    EXPECT_EQ(*fed, 0u);
    // The first answer after a small one overflows the buffer, the small
    // one after large ones is copied out of a buffer far larger than it;
    // the rest fit a buffer sized for the answer before.
    EXPECT_EQ(reader.adopted(), size != 17000 && size != 40);
    kept.push_back(reader.parser().takeBody());
    sent.push_back(body);
    buffer.sizeFor(reader.bytesTaken());
  }
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_TRUE(kept[i] == sent[i]) << i;
}

TEST(AnswerParser, KeepsTheFinalAnswersFieldsAsSent) {
  const Parsed got = parseInPieces(
      "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n"
      "HTTP/1.1 200 OK\r\nX-Eins: 1\r\nx-MiXed:  spaced value \r\nX-Eins: 2\r\n"
      "Content-Length: 0\r\n\r\n",
      5, false, false);
  ASSERT_EQ(got.error, "");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"X-Eins", "1"}, {"x-MiXed", "spaced value"}, {"X-Eins", "2"}, {"Content-Length", "0"}};
  EXPECT_EQ(got.headers, want);
}

TEST(AnswerParser, RefusesMalformedAndCutAnswers) {
  struct Case {
    std::string name, wire;
  };
  const Case cases[] = {
      {"no status line", "hello\r\n\r\n"},
      {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n"},
      {"two lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n"},
      {"cut header", "HTTP/1.1 200 OK\r\nContent-Len"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhalf"},
      {"cut chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"},
  };
  for (const auto& c : cases) {
    const Parsed got = parseInPieces(c.wire, 3, false, /*endAfter=*/true);
    EXPECT_NE(got.error, "") << c.name;
  }
}

// The body limit in every framing, wherever the bytes are split: a body of
// exactly the limit is whole, one byte more fails as too large, and an
// announced length past the limit fails with nothing of the body taken.
TEST(AnswerParser, BodiesUpToTheLimitArriveAndLargerOnesFail) {
  constexpr uint64_t kLimit = 10;
  struct Case {
    std::string name, wire;
    bool refused;
  };
  const std::string ten = "0123456789";
  const Case cases[] = {
      {"length at the limit", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, false},
      {"length past the limit", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n", true},
      {"huge length", "HTTP/1.1 200 OK\r\nContent-Length: 10737418240\r\n\r\n", true},
      {"chunked at the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n0123\r\n6\r\n456789\r\n0\r\n\r\n",
       false},
      {"chunked past the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
       "chunked\r\n\r\n4\r\n0123\r\n7\r\n4567890\r\n0\r\n\r\n",
       true},
      {"until close at the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten, false},
      {"until close past the limit", "HTTP/1.1 200 OK\r\n\r\n" + ten + "!", true},
  };
  for (const auto& c : cases) {
    for (size_t piece : {size_t{1}, size_t{4}, c.wire.size()}) {
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      ReadBuffer buffer;
      AnswerReader reader(buffer, false, kLimit);
      AnswerParser& parser = reader.parser();
      const auto fed = feedFromMemory(reader, buffer, c.wire, piece, true);
      if (c.refused) {
        ASSERT_FALSE(fed);
        EXPECT_EQ(fed.error().kind(), base::ErrorKind::TooLarge) << fed.error().text();
        EXPECT_TRUE(parser.tooLarge());
        EXPECT_LE(parser.bodyReceived(), kLimit);
      } else {
        ASSERT_TRUE(fed) << fed.error().text();
        EXPECT_FALSE(parser.tooLarge());
        EXPECT_EQ(parser.takeBody(), ten);
      }
    }
  }
}

TEST(AnswerParser, AnnouncedBodiesBeyondTheFirstRegionStillArriveWhole) {
  const size_t size = 4 * AnswerParser::kFirstUnannouncedRegion + 12345;
  std::string body(size, 'b');
  body[size - 1] = 'e';
  const std::string wire =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body;
  const Parsed got = parseInPieces(wire, 1 << 20, false, false);
  ASSERT_EQ(got.error, "");
  EXPECT_EQ(got.body.size(), size);
  EXPECT_TRUE(got.body == body);
}

// body in chunks of chunk bytes, with the last chunk.
std::string chunkedBody(std::string_view body, size_t chunk) {
  std::string out;
  for (size_t at = 0; at < body.size(); at += chunk) {
    const std::string_view piece = body.substr(at, chunk);
    char size[32];
    out.append(size, std::snprintf(size, sizeof size, "%zx\r\n", piece.size()));
    out.append(piece);
    out.append("\r\n");
  }
  return out + "0\r\n\r\n";
}

// The body's memory is asked for before it is made, and what the gate
// admitted is what the body holds: an announced body within a limit asks
// once, for all of itself (or for the buffer's storage it takes over),
// whatever the pieces it comes in; one of unknown size asks as it doubles.
TEST(AnswerParser, BodyMemoryIsAdmittedBeforeItIsMadeAndIsWhatTheBodyHolds) {
  constexpr uint64_t kLimit = 64 << 20;
  const std::string large(40'000'000, 'x');
  const std::string small(3000, 's');
  const auto announced = [](const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(large, 1 << 20);
  struct Case {
    std::string name, wire;
    size_t piece;
    size_t bodySize;
    bool adopts;
    size_t asks;  // how many times the gate was asked; 0: any number
  };
  const Case cases[] = {
      {"40 MB announced, header apart", announced(large), 1 << 20, large.size(), false, 1},
      {"40 MB announced, odd pieces", announced(large), 77777, large.size(), false, 1},
      {"small body in the buffer's storage", announced(small), 1 << 20, small.size(), true, 1},
      {"40 MB chunked", chunked, 1 << 20, large.size(), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadBuffer buffer;
    AnswerReader reader(buffer, false, kLimit);
    std::vector<size_t> asked;
    reader.parser().gateBodyMemory([&asked](size_t bytes) -> base::Status {
      asked.push_back(bytes);
      return {};
    });
    ASSERT_TRUE(feedFromMemory(reader, buffer, c.wire, c.piece, false));
    ASSERT_EQ(reader.parser().bodyReceived(), c.bodySize);
    EXPECT_EQ(reader.adopted(), c.adopts);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(reader.parser().bodyMemory(), asked.back());
    if (c.asks > 0) {
      EXPECT_EQ(asked.size(), c.asks);
    }
    if (c.asks == 1 && !c.adopts) {
      EXPECT_EQ(asked.back(), c.bodySize);
    } else if (!c.adopts) {
      EXPECT_LE(asked.back(), 2 * c.bodySize);
    }
  }
}

TEST(AnswerParser, ARefusedGrowthFailsTheBodyWithTheGatesError) {
  const std::string body(300'000, 'y');
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedBody(body, 50'000);
  ReadBuffer buffer;
  AnswerReader reader(buffer, false, AnswerParser::kNoBodyLimit);
  reader.parser().gateBodyMemory([](size_t bytes) -> base::Status {
    if (bytes > AnswerParser::kFirstUnannouncedRegion) return base::fail("kein Platz");
    return {};
  });
  const auto fed = feedFromMemory(reader, buffer, wire, 1 << 20, false);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().text(), "kein Platz");
  EXPECT_LE(reader.parser().bodyMemory(), AnswerParser::kFirstUnannouncedRegion);
}

std::vector<std::pair<std::string, std::string>> encoded(std::string value) {
  return {{"Content-Type", "image/png"}, {"Content-Encoding", std::move(value)}};
}

TEST(ContentCoding, DecodesGzipAndDeflateAndRefusesTheRest) {
  const std::string text = std::string(10000, 'a') + "the end";
  const std::string gz = subdms::detail::gzipCompress(text).value();
  const std::string twoMembers = subdms::detail::gzipCompress("first ").value() +
                                 subdms::detail::gzipCompress("second").value();
  std::string corrupt = gz;
  subdms::detail::corruptGzip(corrupt);
  struct Case {
    std::string name, body, encoding;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"gzip", gz, "gzip", text},
      {"x-gzip", gz, "X-GZIP", text},
      {"two members", twoMembers, "gzip", "first second"},
      {"identity", "plain", "identity", "plain"},
      {"gzip then identity", gz, "gzip, identity", text},
      {"empty body", "", "gzip", ""},
      {"corrupt", corrupt, "gzip", std::nullopt},
      {"cut", gz.substr(0, gz.size() / 2), "gzip", std::nullopt},
      {"unknown", "x", "br", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = decodeContent(c.body, encoded(c.encoding));
    if (c.want) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      EXPECT_FALSE(got) << c.name;
    }
  }
  EXPECT_EQ(decodeContent("as is", {{"Content-Type", "text/plain"}}).value(), "as is");
}

TEST(Redirect, FollowsTheFiveStatusesAndChangesTheMethodByTheUsualRules) {
  for (int status : {300, 301, 302, 303, 304, 305, 306, 307, 308, 200}) {
    const bool followed =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    EXPECT_EQ(isFollowedRedirect(status), followed) << status;
  }
  struct Case {
    int status;
    std::string method, wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false},  {303, "POST", "GET", false},
      {307, "POST", "POST", true}, {308, "POST", "POST", true},  {301, "GET", "GET", false},
      {303, "GET", "GET", false},  {303, "HEAD", "HEAD", false}, {303, "PUT", "GET", false},
      {302, "PUT", "PUT", false},  {307, "PUT", "PUT", true},
  };
  for (const auto& c : cases) {
    const RedirectedRequest got = redirectedRequest(c.status, c.method);
    EXPECT_EQ(got.method, c.wantMethod) << c.status << " " << c.method;
    EXPECT_EQ(got.keepsBody, c.wantBody) << c.status << " " << c.method;
  }
}

TEST(Redirect, ResolvesLocationAgainstTheCurrentURL) {
  const std::string base = "http://dms:8180/api/docs/list?q=1#top";
  struct Case {
    std::string location;
    std::optional<std::string> want;  // nullopt: an error
  };
  const Case cases[] = {
      {"https://other.example/x", "https://other.example/x"},
      {"/api/thumbnail/1", "http://dms:8180/api/thumbnail/1"},
      {"next", "http://dms:8180/api/docs/next"},
      {"../up?a=b", "http://dms:8180/api/up?a=b"},
      {"?page=2", "http://dms:8180/api/docs/list?page=2"},
      {"//mirror:9/y", "http://mirror:9/y"},
      {"/x#fragment", "http://dms:8180/x"},
      {"  /padded  ", "http://dms:8180/padded"},
      {"/mit leer/ä", "http://dms:8180/mit%20leer/%C3%A4"},
      {"HTTP://Up.Example", "HTTP://Up.Example/"},
      {"ftp://files/x", std::nullopt},
      {"mailto:a@b", std::nullopt},
      {"/bad\r\nX-Injected: 1", std::nullopt},
      {"http://", std::nullopt},
      {"/%zz", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resolveLocation(base, c.location);
    if (c.want) {
      ASSERT_TRUE(got) << c.location << ": " << got.error().text();
      EXPECT_EQ(*got, *c.want) << c.location;
    } else {
      EXPECT_FALSE(got) << c.location << " gave " << *got;
    }
  }
}

using std::chrono::sys_days;
using std::chrono::sys_seconds;
using namespace std::chrono;

TEST(CookieDate, ReadsTheFormatsServersSend) {
  const sys_seconds nov6 = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  struct Case {
    std::string text;
    std::optional<sys_seconds> want;
  };
  const Case cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
      {"Sun Nov  6 08:49:37 1994", nov6},
      {"06 nov 1994 8:49:37", nov6},
      {"Thu, 01 Jan 1970 00:00:00 GMT", sys_days(1970y / January / 1)},
      {"Fri, 31 Dec 9999 23:59:59 GMT", sys_days(9999y / December / 31) + 23h + 59min + 59s},
      {"Wed, 09 Jun 2021 10:18:14 GMT; junk", sys_days(2021y / June / 9) + 10h + 18min + 14s},
      {"Sat, 30 Feb 2020 10:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1600 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994", std::nullopt},
      {"", std::nullopt},
      {"never", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCookieDate(c.text), c.want) << c.text;
}

TEST(SetCookie, TakesTheValueApartAsTheRfcSays) {
  auto full = parseSetCookie(
      " SID = a b=c ; Path=/api; Domain=.Firma.DE; Secure; HttpOnly; Max-Age=60; "
      "Expires=Sun, 06 Nov 1994 08:49:37 GMT; SameSite=Lax; Unknown=1");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->name, "SID");
  EXPECT_EQ(full->value, "a b=c");
  EXPECT_EQ(full->path, "/api");
  EXPECT_EQ(full->domain, "firma.de");
  EXPECT_TRUE(full->secure);
  EXPECT_TRUE(full->httpOnly);
  EXPECT_EQ(full->maxAgeSeconds, 60);
  EXPECT_TRUE(full->expires.has_value());

  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"a=", true},       {"a=\"quoted\"", true}, {"noequals", false}, {"=value", false},
      {" =value", false}, {"a=b\x01", false},     {"a=b\tc", true},    {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseSetCookie(c.text).has_value(), c.valid) << c.text;

  // Attributes that cannot be read are ignored; the last of a name counts.
  auto odd = parseSetCookie("a=1; Max-Age=soon; Max-Age=-5; Domain=; Expires=never; Path=x");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->maxAgeSeconds, -5);
  EXPECT_FALSE(odd->domain.has_value());
  EXPECT_FALSE(odd->expires.has_value());
  EXPECT_EQ(odd->path, "x");
}

TEST(CookieStore, ExpiresCookiesAsTimePasses) {
  CookieStore store;
  const auto t0 = sys_days(2030y / March / 1) + 12h;
  const CookieTarget dms{false, "dms.example", "/api/connect/1"};
  const std::vector<std::string_view> set = {
      "session=1", "short=2; Max-Age=10", "dated=3; Expires=Fri, 01 Mar 2030 12:00:30 GMT",
      "both=4; Max-Age=100; Expires=Thu, 01 Jan 1970 00:00:00 GMT"};
  store.store(dms, set, t0);
  EXPECT_EQ(store.cookieHeader(dms, t0), "session=1; short=2; dated=3; both=4");
  EXPECT_EQ(store.cookieHeader(dms, t0 + 10s), "session=1; dated=3; both=4");
  EXPECT_EQ(store.cookieHeader(dms, t0 + 30s), "session=1; both=4");
  EXPECT_EQ(store.cookieHeader(dms, t0 + 100s), "session=1");
  EXPECT_EQ(store.size(), 1u);
}

TEST(CookieStore, ReplacementKeepsTheFirstCreationTimeForTheOrder) {
  CookieStore store;
  const auto t0 = sys_days(2030y / March / 1);
  const CookieTarget dms{false, "dms.example", "/api/x"};
  store.store(dms, {"a=1; Path=/"}, t0);
  store.store(dms, {"b=2; Path=/"}, t0 + 1s);
  store.store(dms, {"deep=3; Path=/api/x"}, t0 + 2s);
  store.store(dms, {"a=new; Path=/"}, t0 + 3s);
  // Longer paths first, then by creation; "a" keeps its place.
  EXPECT_EQ(store.cookieHeader(dms, t0 + 4s), "deep=3; a=new; b=2");
  // A cookie of the same name with another path is another cookie.
  store.store(dms, {"a=other; Path=/api"}, t0 + 5s);
  EXPECT_EQ(store.cookieHeader(dms, t0 + 6s), "deep=3; a=other; a=new; b=2");
  store.store(dms, {"a=; Path=/; Max-Age=0"}, t0 + 7s);
  EXPECT_EQ(store.cookieHeader(dms, t0 + 8s), "deep=3; a=other; b=2");
}

TEST(CookieStore, BoundsWhatAServerCanMakeItHold) {
  CookieStore store;
  const CookieTarget dms{false, "dms.example", "/"};
  const std::string huge = "big=" + std::string(CookieStore::kMaxCookieBytes, 'x');
  store.store(dms, {huge});
  EXPECT_EQ(store.size(), 0u);
  // Secure cookies come only over https.
  store.store(dms, {"s=1; Secure"});
  EXPECT_EQ(store.size(), 0u);

  std::vector<std::string> names;
  for (size_t i = 0; i <= CookieStore::kMaxCookies; ++i)
    names.push_back("c" + std::to_string(i) + "=1");
  const std::vector<std::string_view> views(names.begin(), names.end());
  store.store(dms, views);
  EXPECT_EQ(store.size(), CookieStore::kMaxCookies);
  EXPECT_EQ(store.cookieHeader(dms).find("c0=1;"), std::string::npos);  // the first went
  EXPECT_NE(store.cookieHeader(dms).find("c1=1;"), std::string::npos);
}

TEST(ProxyURL, NamesKindHostPortAndLogin) {
  struct Case {
    std::string url;
    bool valid;
    ProxyEndpoint::Kind kind = ProxyEndpoint::Kind::Http;
    std::string host{}, port{}, user{}, password{};
  };
  const Case cases[] = {
      {"http://proxy:3128", true, ProxyEndpoint::Kind::Http, "proxy", "3128"},
      {"HTTP://proxy", true, ProxyEndpoint::Kind::Http, "proxy", "1080"},
      {"http://[2001:db8::1]:8080", true, ProxyEndpoint::Kind::Http, "2001:db8::1", "8080"},
      {"http://anna:ge%40heim@proxy:1", true, ProxyEndpoint::Kind::Http, "proxy", "1", "anna",
       "ge@heim"},
      {"socks5://s:1081", true, ProxyEndpoint::Kind::Socks5, "s", "1081"},
      {"socks5://u:p@s", true, ProxyEndpoint::Kind::Socks5, "s", "1080", "u", "p"},
      {"https://tls-proxy:443", false},
      {"http://", false},
      {"http://bad host:1", false},
  };
  for (const auto& c : cases) {
    auto got = parseProxyURL(c.url);
    ASSERT_EQ(got.has_value(), c.valid) << c.url;
    if (!got) {
      EXPECT_NE(got.error().text().find("Proxy"), std::string::npos) << got.error().text();
      continue;
    }
    EXPECT_EQ(got->kind, c.kind) << c.url;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->credentials.has_value(), !c.user.empty()) << c.url;
    if (got->credentials) {
      EXPECT_EQ(got->credentials->first, c.user) << c.url;
      EXPECT_EQ(got->credentials->second, c.password) << c.url;
    }
  }
}

TEST(ProxyURL, ErrorTextsNameTheProxyWithoutItsLogin) {
  const std::string unsupported =
      R"(: das Schema "https" wird nicht unterstützt (nur http:// und socks5://))";
  struct Case {
    std::string url, error;
  };
  const Case cases[] = {
      {"https://tls-proxy:443", R"(Proxy "https://tls-proxy:443")" + unsupported},
      {"https://px:Px-Geheim-9@proxy.example:3128",
       R"(Proxy "https://***@proxy.example:3128")" + unsupported},
      {"HTTPS://px@proxy.example", R"(Proxy "HTTPS://***@proxy.example")" +
                                       std::string(R"(: das Schema "https" wird nicht )") +
                                       "unterstützt (nur http:// und socks5://)"},
      {"http://", R"(unbrauchbare Proxy-Angabe "http://")"},
      {"http://px:Geh eim@bad host:1", R"(unbrauchbare Proxy-Angabe "http://***@bad host:1")"},
      {"px:Ge/h@im@bad host", R"(unbrauchbare Proxy-Angabe "***@bad host")"},
  };
  for (const auto& c : cases) {
    const auto got = parseProxyURL(c.url);
    ASSERT_FALSE(got) << c.url;
    EXPECT_EQ(got.error().text(), c.error) << c.url;
  }
}

TEST(UrlTail, SplitsOnlyWhatAFullParseWouldAccept) {
  constexpr std::string_view origin = "http://anna:pw@dms.example:8080";
  EXPECT_EQ(originText(*boost::urls::parse_uri("http://anna:pw@dms.example:8080/a?b#c")), origin);
  EXPECT_EQ(originText(*boost::urls::parse_uri("https://[::1]?q")), "https://[::1]");
  struct Case {
    std::string tail;  // what follows the origin
    bool split;
    std::string path{};
    std::optional<std::string> query{};
  };
  const Case cases[] = {
      {"/api/documents/1?page=2&height=1080", true, "/api/documents/1", "page=2&height=1080"},
      {"", true, ""},
      {"?q", true, "", "q"},
      {"/p?", true, "/p", ""},
      {"/p#frag?x", true, "/p"},
      {"/p?a=%C3%A4/?:@!$'()*+,;=#f/?", true, "/p", "a=%C3%A4/?:@!$'()*+,;="},
      {"/-._~%2F", true, "/-._~%2F"},
      // The authority goes on: another port, host or login.
      {"1/p", false},
      {".evil/p", false},
      {"@evil/p", false},
      // No URL may hold these.
      {"/a b", false},
      {"/%zz", false},
      {"/%4", false},
      {"/p#a#b", false},
      {"/p?x=[1]", false},
      {"/\xc3\xa4", false},
      {"/p\"", false},
  };
  for (const auto& c : cases) {
    const std::string url = std::string(origin) + c.tail;
    const auto tail = tailAfterOrigin(url, origin);
    ASSERT_EQ(tail.has_value(), c.split) << url;
    if (!tail) continue;
    // A split URL is one that parses, to the same parts.
    const auto parsed = boost::urls::parse_uri(url);
    ASSERT_TRUE(parsed.has_value()) << url;
    EXPECT_EQ(originText(*parsed), origin) << url;
    EXPECT_EQ(tail->path, c.path) << url;
    EXPECT_EQ(tail->path, parsed->encoded_path()) << url;
    EXPECT_EQ(tail->query.has_value(), parsed->has_query()) << url;
    EXPECT_EQ(tail->query, c.query) << url;
  }
  // Another scheme is another origin.
  EXPECT_FALSE(tailAfterOrigin("https://anna:pw@dms.example:8080/p", origin));
  EXPECT_FALSE(tailAfterOrigin("/p", ""));
}

}  // namespace
}  // namespace tarvik
