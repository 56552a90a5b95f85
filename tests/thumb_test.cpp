// The /thumb endpoint over real HTTP, in front of the substitute DMS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/web_front_fixture.h"

namespace webtest {
namespace {

using subdms::Answer;
using subdms::Route;

constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kPassThroughPolicy =
    "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox";

// What every answer of the endpoint carries, whatever the DMS sent: once each.
void expectPassThroughHeaders(const testsupport::HttpResponse& r) {
  EXPECT_EQ(r.count("Content-Security-Policy"), 1u);
  EXPECT_EQ(r.header("Content-Security-Policy"), kPassThroughPolicy);
  EXPECT_EQ(r.count("X-Content-Type-Options"), 1u);
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
}

// Thumbnail route scripted to answer image for every request.
void serveImage(WebFront& web, const std::string& image) {
  // The DMS's own content type is deliberately wrong: the endpoint sniffs.
  web.dms().setHandler(Route::Thumbnail,
                       [image](const subdms::Recorded&) { return octetStream(image); });
}

void expectPlainError(const testsupport::HttpResponse& r, int status, const std::string& body) {
  EXPECT_EQ(r.status, status) << r.error;
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Type"), kPlainText);
  EXPECT_EQ(r.count("Cache-Control"), 0u);
  expectPassThroughHeaders(r);
}

TEST(ThumbEndpoint, UnusableDocIsRejectedWithoutAskingTheDMS) {
  WebFront web({});
  const std::vector<std::string> targets = {
      "/thumb",
      "/thumb?",
      "/thumb?doc=",
      "/thumb?doc=abc",
      "/thumb?doc=0",
      "/thumb?doc=000",
      "/thumb?doc=-5",
      "/thumb?doc=1.5",
      "/thumb?doc=0x1F",
      "/thumb?doc=1_000",
      "/thumb?doc=1+2",
      "/thumb?doc=-99999999999999999999",  // the smallest bound is still negative
      "/thumb?doc=5;x",                    // the pair is dropped
      "/thumb?doc=%zz5",                   // the pair is dropped
      "/thumb?DOC=5",
      "/thumb?page=2&height=600",
      "/thumb?doc=&doc=5",  // the first value counts
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    expectPlainError(web.get(target), 400, "Parameter doc fehlt\n");
  }
  EXPECT_TRUE(web.dms().requests().empty()) << "not even a login may happen";
  EXPECT_TRUE(web.logLines().empty());
}

TEST(ThumbEndpoint, ReadsDocPageAndHeightIntoTheDMSRequest) {
  WebFront web({});
  serveImage(web, pngBytes());
  struct Case {
    std::string query;
    std::string dmsPath;
  };
  const Case cases[] = {
      {"doc=12", "/api/thumbnail/12/page/1/height/1080"},
      {"doc=+12+", "/api/thumbnail/12/page/1/height/1080"},
      {"doc=%2012%20", "/api/thumbnail/12/page/1/height/1080"},
      {"doc=%2B12", "/api/thumbnail/12/page/1/height/1080"},
      {"doc=0012", "/api/thumbnail/12/page/1/height/1080"},
      {"doc=%E3%80%8012%C2%A0", "/api/thumbnail/12/page/1/height/1080"},  // Unicode blanks
      {"doc=5&doc=6", "/api/thumbnail/5/page/1/height/1080"},
      {"doc=99999999999999999999", "/api/thumbnail/9223372036854775807/page/1/height/1080"},
      {"doc=7&page=3&height=600", "/api/thumbnail/7/page/3/height/600"},
      {"doc=7&page=+3+&height=%20600", "/api/thumbnail/7/page/3/height/600"},
      {"doc=7&page=0&height=0", "/api/thumbnail/7/page/1/height/1080"},
      {"doc=7&page=-2&height=-1", "/api/thumbnail/7/page/1/height/1080"},
      {"doc=7&page=abc&height=1e3", "/api/thumbnail/7/page/1/height/1080"},
      {"doc=7&page=99999999999999999999", "/api/thumbnail/7/page/1/height/1080"},
      {"doc=7&page=2&page=5&height=10&height=20", "/api/thumbnail/7/page/2/height/10"},
      {"doc=7&Page=4&HEIGHT=20", "/api/thumbnail/7/page/1/height/1080"},
      {"doc=7&page=9223372036854775807", "/api/thumbnail/7/page/9223372036854775807/height/1080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    web.dms().clearRecord();
    const auto r = web.get("/thumb?" + c.query);
    EXPECT_EQ(r.status, 200) << r.error;
    const auto asked = web.dms().requests(Route::Thumbnail);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].path, c.dmsPath);
  }
  EXPECT_TRUE(web.logLines().empty());
}

TEST(ThumbEndpoint, PassesTheBytesThroughWithTheSniffedType) {
  struct Case {
    std::string name;
    std::string image;
    std::string contentType;
  };
  std::string large = pngBytes();
  for (int i = 0; large.size() < (1 << 20); ++i) large += static_cast<char>(i * 31 + i / 7);
  const Case cases[] = {
      {"png", pngBytes(), "image/png"},
      {"jpeg", jpegBytes(), "image/jpeg"},
      {"gif", "GIF89a\x01\x00\x01\x00", "image/gif"},
      {"1 MB png", large, "image/png"},
      {"empty", "", kPlainText},
      {"html from the DMS", "<html><script>x</script>", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebFront web({});
    serveImage(web, c.image);
    const auto r = web.get("/thumb?doc=17&page=2&height=600");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.header("Cache-Control"), "private, max-age=300");
    expectPassThroughHeaders(r);
    EXPECT_TRUE(r.body == c.image) << "the body differs from the DMS's bytes";
    EXPECT_TRUE(web.logLines().empty());
  }
}

TEST(ThumbEndpoint, ServesOtherMethodsLikeGetAndReadsOnlyTheQuery) {
  WebFront web({});
  serveImage(web, jpegBytes());
  const auto r = web.post("/thumb?doc=5");  // the body names another doc
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  ASSERT_EQ(web.dms().count(Route::Thumbnail), 1u);
  EXPECT_EQ(web.dms().requests(Route::Thumbnail)[0].path, "/api/thumbnail/5/page/1/height/1080");
}

// Every failure of the DMS looks the same to the browser: 404 and one log line
// that names the document and the page.
TEST(ThumbEndpoint, AnyDMSFailureIsA404WithOneLogLine) {
  struct Case {
    std::string name;
    std::vector<std::pair<Route, Answer>> script;
  };
  const std::string leaky = "kaputt bei " + kUser + " mit " + kPass + " und " + kAPIKey;
  const Case cases[] = {
      {"page beyond the last", {}},  // the built-in DMS has no document 7
      {"server error", {{Route::Thumbnail, answerWith(500, leaky)}}},
      {"401 twice",
       {{Route::Thumbnail, answerWith(401, "")}, {Route::Thumbnail, answerWith(401, "")}}},
      {"connection dropped", {{Route::Thumbnail, dropped()}}},
      {"login refused", {{Route::Login, answerWith(401, leaky)}}},
      {"truncated answer", {{Route::Thumbnail, truncated(pngBytes(), 4)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebFront web({});
    for (const auto& [route, answer] : c.script) web.dms().enqueue(route, answer);

    const auto r = web.get("/thumb?doc=7&page=2&height=600");
    expectPlainError(r, 404, "Seite nicht verf\xC3\xBCgbar\n");

    const auto lines = web.logLines();
    ASSERT_EQ(lines.size(), 1u) << web.logLines().size();
    EXPECT_TRUE(lines[0].hasPrefix);
    const std::string prefix = "Thumbnail docId=7 page=2: ";
    ASSERT_TRUE(lines[0].message.starts_with(prefix)) << lines[0].message;
    EXPECT_GT(lines[0].message.size(), prefix.size()) << "the error's text is missing";
    for (const auto& secret : {kUser, kPass, kAPIKey}) {
      EXPECT_EQ(lines[0].message.find(secret), std::string::npos) << lines[0].message;
      EXPECT_EQ(r.body.find(secret), std::string::npos);
    }
  }
}

TEST(ThumbEndpoint, UnreachableDMSIsA404WithOneLogLine) {
  WebFront web({}, "127.0.0.1:1");  // nothing listens on port 1
  expectPlainError(web.get("/thumb?doc=3"), 404, "Seite nicht verf\xC3\xBCgbar\n");
  const auto lines = web.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].message.starts_with("Thumbnail docId=3 page=1: ")) << lines[0].message;
}

}  // namespace
}  // namespace webtest
