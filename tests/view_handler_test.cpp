// The viewer handler over real HTTP, in front of the substitute DMS: the
// query becomes criteria, the search and the first hit's page image become
// the page. Expected pages are rendered from the view the handler must fill;
// renderPage itself is held to the exact markup in page_test.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/html.h"
#include "cmd/viewer/web/page.h"
#include "tests/web_front_fixture.h"

namespace webtest {
namespace {

using subdms::Answer;
using subdms::Route;

const std::string kNoCriteria = "Keine Suchkriterien angegeben. Beispiel: ?Erp+BelegNr=RE001";

subdms::Document document(int64_t id, std::map<std::string, std::string> attributes,
                          std::vector<std::string> pages) {
  subdms::Document d;
  d.id = id;
  d.attributes = std::move(attributes);
  for (auto& bytes : pages) d.pages.push_back({std::move(bytes)});
  return d;
}

// The documents in the DMS's order: three hits for RE001 (17, 23, 5), one
// for RE009, one whose page is empty, one without pages.
subdms::Data sampleData() {
  subdms::Data data;
  data.attributes = {{"belegnr", "Erp BelegNr"}, {"kunde", "Kunde"}, {"jahr", "Jahr"}};
  data.documents = {
      document(17, {{"belegnr", "RE001"}, {"kunde", "Müller & Söhne"}, {"jahr", "2024"}},
               {pngBytes(1), pngBytes(2), pngBytes(3)}),
      document(23, {{"belegnr", "RE001"}, {"kunde", "Meier"}, {"jahr", "2023"}}, {jpegBytes()}),
      document(5, {{"belegnr", "RE001"}, {"kunde", "Meier"}, {"jahr", "2023"}}, {pngBytes(5)}),
      document(9, {{"belegnr", "RE009"}}, {jpegBytes()}),
      document(30, {{"belegnr", "RE030"}}, {""}),
      document(40, {{"belegnr", "RE040"}}, {}),
  };
  return data;
}

std::string render(const viewer::view& v) {
  httpd::ResponseWriter w;
  viewer::renderPage(w, v);
  return w.body();
}

std::string messagePage(const std::string& title, const std::string& msg) {
  return render({.Title = title, .Msg = msg});
}

viewer::view imageView(const std::string& title, const std::string& image,
                       std::vector<int64_t> docs, int64_t height, int64_t page = 1) {
  return {.Title = title,
          .ImgMime = std::string(image.starts_with("\xFF\xD8") ? "image/jpeg" : "image/png"),
          .ImgB64 = base::base64(image),
          .DocID = docs.front(),
          .Docs = std::move(docs),
          .Height = height,
          .LinkHost = kLinkHost,
          .LinkPort = kLinkPort,
          .Archive = kArchive,
          .Page = page};
}

void expectPage(const testsupport::HttpResponse& r, const std::string& page) {
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_TRUE(r.body == page) << "got:\n" << r.body << "\nwant:\n" << page;
}

// The attribute keys of the search lines the DMS received, in order.
std::vector<std::string> searchedKeys(WebFront& web) {
  std::vector<std::string> keys;
  for (const auto& request : web.dms().requests(Route::SearchDocuments)) {
    const boost::json::value lines = boost::json::parse(request.body);
    for (const auto& line : lines.as_array()) {
      keys.emplace_back(line.at("classifyAttribut").as_string());
    }
  }
  return keys;
}

TEST(ViewerHandler, WithoutCriteriaAsksNothingAndLogsNothing) {
  WebFront web(sampleData());
  const std::string targets[] = {
      "/",
      "/Tarvik",
      "/?",
      "/?page=2&height=600",
      "/?PAGE=1&Height=3&hEiGhT=4",
      "/?Erp+BelegNr=",
      "/?Erp+BelegNr=&Erp+BelegNr=RE001",  // the first value counts
      "/?Erp+BelegNr=RE001;x",             // a pair with ";" is dropped
      "/?Erp+BelegNr=%ZZ",
      "/any/path?&&",
  };
  for (const auto& target : targets) {
    SCOPED_TRACE(target);
    expectPage(web.get(target), messagePage("", kNoCriteria));
  }
  EXPECT_TRUE(web.dms().requests().empty()) << "not even a login may happen";
  EXPECT_TRUE(web.logLines().empty());
}

TEST(ViewerHandler, EmbedsTheFirstHitAndTabsInTheDMSOrder) {
  WebFront web(sampleData());
  const std::string page = render(imageView("Erp BelegNr=RE001", pngBytes(1), {17, 23, 5}, 1080));
  expectPage(web.get("/?Erp+BelegNr=RE001"), page);

  EXPECT_EQ(web.dms().count(Route::SearchDocuments), 1u);
  const auto thumbnails = web.dms().requests(Route::Thumbnail);
  ASSERT_EQ(thumbnails.size(), 1u);
  EXPECT_EQ(thumbnails[0].path, "/api/thumbnail/17/page/1/height/1080");
  EXPECT_TRUE(web.logLines().empty());

  // The path, the method and the body play no part.
  for (const auto& target : {"/Tarvik?Erp+BelegNr=RE001", "/x/y?Erp+BelegNr=RE001"}) {
    SCOPED_TRACE(target);
    expectPage(web.get(target), page);
  }
  expectPage(web.post("/?Erp+BelegNr=RE001"), page);
}

TEST(ViewerHandler, ReadsCriteriaPageAndHeight) {
  struct Case {
    std::string query;
    std::string title;
    std::string image;
    std::vector<int64_t> docs;
    std::string thumbnailPath;
    int64_t height;
    int64_t page = 1;  // the embedded page, named in the markup when not the first
  };
  const Case cases[] = {
      {"Erp+BelegNr=RE009",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"Erp+BelegNr=RE001&page=3&height=600",
       "Erp BelegNr=RE001",
       pngBytes(3),
       {17, 23, 5},
       "/api/thumbnail/17/page/3/height/600",
       600,
       3},
      {"page=+3+&Erp+BelegNr=RE001&height=%20600",
       "Erp BelegNr=RE001",
       pngBytes(3),
       {17, 23, 5},
       "/api/thumbnail/17/page/3/height/600",
       600,
       3},
      // "Page" is neither a criterion nor the page number.
      {"Page=3&Erp+BelegNr=RE009",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"Erp+BelegNr=RE009&height=0&page=0",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"Erp+BelegNr=RE009&height=abc&page=-1",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"Erp+BelegNr=RE009&height=5&height=7",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/5",
       5},
      // Names are passed as decoded, in any case; the first value counts.
      {"erp+belegnr=re009&PAGE=2&HeIgHt=5",
       "erp belegnr=re009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"Erp+BelegNr=RE009&Erp+BelegNr=RE001",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
      {"leer=&Erp%20BelegNr=RE009",
       "Erp BelegNr=RE009",
       jpegBytes(),
       {9},
       "/api/thumbnail/9/page/1/height/1080",
       1080},
  };
  WebFront web(sampleData());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    web.dms().clearRecord();
    expectPage(web.get("/?" + c.query),
               render(imageView(c.title, c.image, c.docs, c.height, c.page)));
    const auto thumbnails = web.dms().requests(Route::Thumbnail);
    ASSERT_EQ(thumbnails.size(), 1u);
    EXPECT_EQ(thumbnails[0].path, c.thumbnailPath);
  }
  EXPECT_TRUE(web.logLines().empty());
}

TEST(ViewerHandler, SortsCriteriaByTheirBytes) {
  WebFront web(sampleData());
  // "Kunde" sorts before "jahr": upper-case letters come first.
  const auto r = web.get("/?jahr=2024&Kunde=M%C3%BCller+%26+S%C3%B6hne");
  expectPage(r, render(imageView("Kunde=Müller & Söhne, jahr=2024", pngBytes(1), {17}, 1080)));
  EXPECT_NE(r.body.find("<h3>Tarvik&gt;Kunde=Müller &amp; Söhne, jahr=2024</h3>"),
            std::string::npos);
  EXPECT_EQ(searchedKeys(web), (std::vector<std::string>{"kunde", "jahr"}));
}

TEST(ViewerHandler, AnswersEveryOutcomeWithAMessagePage) {
  WebFront web(sampleData());

  expectPage(web.get("/?Erp+BelegNr=NIX"), messagePage("Erp BelegNr=NIX", "Kein Beleg gefunden."));
  EXPECT_TRUE(web.logLines().empty());

  // An empty page image is a success whose page has no image.
  expectPage(web.get("/?Erp+BelegNr=RE030"), messagePage("Erp BelegNr=RE030", ""));
  EXPECT_TRUE(web.logLines().empty());

  // The search fails: the attribute is unknown to the DMS.
  auto r = web.get("/?Farbe=%22rot%22+%3C%26%3E");
  auto lines = web.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].hasPrefix);
  const std::string searchPrefix = R"(Suche "Farbe=\"rot\" <&>": )";
  ASSERT_TRUE(lines[0].message.starts_with(searchPrefix)) << lines[0].message;
  const std::string searchError = lines[0].message.substr(searchPrefix.size());
  EXPECT_NE(searchError.find("\"Farbe\""), std::string::npos) << searchError;
  expectPage(r, messagePage(R"(Farbe="rot" <&>)", "Fehler: " + searchError));
  EXPECT_NE(r.body.find("&#34;Farbe&#34;"), std::string::npos);

  // The page image fails: the first hit has no page.
  r = web.get("/?Erp+BelegNr=RE040");
  lines = web.logLines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string thumbPrefix = "Thumbnail docId=40: ";
  ASSERT_TRUE(lines[1].message.starts_with(thumbPrefix)) << lines[1].message;
  const std::string thumbError = lines[1].message.substr(thumbPrefix.size());
  EXPECT_FALSE(thumbError.empty());
  expectPage(r,
             messagePage("Erp BelegNr=RE040", "Fehler beim Laden des Thumbnails: " + thumbError));
}

TEST(ViewerHandler, ShowsNoCredentialOnThePageOrInTheLog) {
  WebFront web(sampleData());
  const std::string leaky = "Fehler bei " + kUser + "/" + kPass + "/" + kAPIKey;
  web.dms().enqueue(Route::SearchDocuments, answerWith(500, leaky));
  web.dms().enqueue(Route::Thumbnail, answerWith(500, leaky));

  const std::string pages[] = {web.get("/?Erp+BelegNr=RE001").body,
                               web.get("/?Erp+BelegNr=RE001").body};
  const auto lines = web.logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].message.starts_with("Suche ")) << lines[0].message;
  EXPECT_TRUE(lines[1].message.starts_with("Thumbnail docId=17: ")) << lines[1].message;
  for (const auto& secret : {kUser, kPass, kAPIKey, base::escapeHTML(kPass)}) {
    for (const auto& page : pages) EXPECT_EQ(page.find(secret), std::string::npos) << secret;
    for (const auto& line : lines) EXPECT_EQ(line.message.find(secret), std::string::npos);
  }
}

// A DMS answer that holds line breaks and a forged log line: every failure
// is still exactly one log line, with the breaks escaped, while the page
// shows the message as the client made it. The title keeps its %q form.
TEST(LogLines, ADmsAnswerWithLineBreaksGivesOneLinePerFailure) {
  const std::string forged =
      "kaputt\r\n2024/01/01 00:00:00 Suche \"Erp BelegNr=RE001\": gefälscht\n\a\x1b[2JEnde";
  const std::string escaped =
      R"(kaputt\r\n2024/01/01 00:00:00 Suche "Erp BelegNr=RE001": gefälscht\n\a\x1b[2JEnde)";
  struct Case {
    std::string name;
    Route failing;
    std::string target;
    std::string logged;  // the log line's message before the DMS's answer
    std::string title;   // the page's title; the page's message is shown below
    std::string shown;   // the page's message before the DMS's answer; "": /thumb
  };
  const Case cases[] = {
      {"search", Route::SearchDocuments, "/?Erp+BelegNr=RE%0D%0A001",
       R"(Suche "Erp BelegNr=RE\r\n001": Tarvik POST searchDocuments: HTTP 500: )",
       "Erp BelegNr=RE\r\n001", "Fehler: Tarvik POST searchDocuments: HTTP 500: "},
      {"page image of the page", Route::Thumbnail, "/?Erp+BelegNr=RE009",
       "Thumbnail docId=9: Tarvik GET thumbnail/9/page/1/height/1080: HTTP 500: ",
       "Erp BelegNr=RE009",
       "Fehler beim Laden des Thumbnails: Tarvik GET thumbnail/9/page/1/height/1080: HTTP 500: "},
      {"/thumb", Route::Thumbnail, "/thumb?doc=9&page=2",
       "Thumbnail docId=9 page=2: Tarvik GET thumbnail/9/page/2/height/1080: HTTP 500: ", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WebFront web(sampleData());
    web.dms().enqueue(c.failing, answerWith(500, forged));
    const auto r = web.get(c.target);

    const auto lines = web.logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].hasPrefix);
    EXPECT_EQ(lines[0].message, c.logged + escaped);
    if (!c.shown.empty()) expectPage(r, messagePage(c.title, c.shown + forged));
  }
}

TEST(ViewerHandler, ServesConcurrentRequestsIndependently) {
  WebFront web(sampleData());
  const std::string threeHits =
      render(imageView("Erp BelegNr=RE001", pngBytes(1), {17, 23, 5}, 1080));
  const std::string oneHit = render(imageView("Erp BelegNr=RE009", jpegBytes(), {9}, 1080));
  std::vector<std::thread> browsers;
  std::vector<int> wrong(4, 0);
  for (int b = 0; b < 4; ++b) {
    browsers.emplace_back([&, b] {
      for (int i = 0; i < 10; ++i) {
        const bool first = (b + i) % 2 == 0;
        const auto r = web.get(first ? "/?Erp+BelegNr=RE001" : "/?Erp+BelegNr=RE009");
        const auto thumb = web.get("/thumb?doc=17&page=2");
        if (r.body != (first ? threeHits : oneHit) || thumb.body != pngBytes(2)) ++wrong[b];
      }
    });
  }
  for (auto& t : browsers) t.join();
  EXPECT_EQ(wrong, std::vector<int>(4, 0));
  EXPECT_TRUE(web.logLines().empty());
}

}  // namespace
}  // namespace webtest
