// The viewer page, written by renderPage onto a response writer and compared
// byte for byte with pages assembled here from the fixed fragments.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/base64.h"
#include "cmd/viewer/web/page.h"
#include "cmd/viewer/web/page_texts.h"
#include "httpd/message.h"

namespace viewer {
namespace {

// Reads in binary mode so that line endings reach the comparison unchanged. A file that can't be
// opened is recorded as a non-fatal failure and yields an empty string, so the calling test runs
// on and reports its mismatches too. ADD_FAILURE fits here because gtest's fatal assertions can't
// be used in a function that returns a value.
std::string readSource(const std::string& relative) {
  std::ifstream in(std::string(TARVIK_SOURCE_DIR) + "/" + relative, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << relative;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Closes message pages and image pages alike. No newline follows it, since the bodies are compared
// to the last byte.
const std::string kEnd = "</body></html>";

// The two bars differ only in the class top or bottom. Adjacent literals join with nothing between
// them, so a line break added inside the quotes would become part of the expected page.
const std::string kNav =
    R"html(<div class="navbar top"><span class="pager"><button class="prev" type="button" title="Zurück (←)">&#8249;</button><span class="lbl"></span><button class="next" type="button" title="Weiter (→)">&#8250;</button></span><a class="open" href="#" title="In Tarvik öffnen" style="display:none"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/><path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/></svg></a></div>)html"
    R"html(<div class="navbar bottom"><span class="pager"><button class="prev" type="button" title="Zurück (←)">&#8249;</button><span class="lbl"></span><button class="next" type="button" title="Weiter (→)">&#8250;</button></span><a class="open" href="#" title="In Tarvik öffnen" style="display:none"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/><path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/></svg></a></div>)html";

// Takes the title already escaped. The cases spell out the escaped form by hand, so the expected
// page doesn't depend on the escaping being tested.
std::string heading(const std::string& escapedTitle) {
  return "<h3>Tarvik&gt;" + escapedTitle + "</h3>";
}

std::string messagePage(const std::string& escapedTitle, const std::string& escapedMsg) {
  // An empty message drops the whole paragraph rather than leaving an empty pair of tags.
  const std::string paragraph = escapedMsg.empty() ? "" : "<p>" + escapedMsg + "</p>";
  return std::string(pageHead) + heading(escapedTitle) + paragraph + kEnd;
}

// Holds the values as the text that should appear between the quotes, already escaped and with
// numbers in decimal. The cases fill it by position, so a new field belongs at the end, and an
// unused page must be given as "" to reach exp.
struct Block {
  std::string docID, height, linkHost, linkPort, archive, mime, b64;
  std::string page = "";  // data-page, written only for a page after the first
  std::string exp = "";   // data-exp and data-creds, written only under signed links
  std::string creds = "";
};

// Each piece first closes the quote of the value before it, which lets the optional attributes
// drop out without upsetting their neighbours. With archive "1" and page "3" the end reads
// data-archive="1" data-page="3">.
std::string viewBlock(const Block& b) {
  return R"(<div id="view" class="imgbox" style="position:absolute" data-doc=")" + b.docID +
         R"(" data-height=")" + b.height + R"(" data-linkhost=")" + b.linkHost +
         R"(" data-linkport=")" + b.linkPort + R"(" data-archive=")" + b.archive +
         (b.page.empty() ? "" : R"(" data-page=")" + b.page) +
         (b.exp.empty() ? "" : R"(" data-exp=")" + b.exp + R"(" data-creds=")" + b.creds) +
         R"(">)" + R"(<img id="pg" class="center-fit" src="data:)" + b.mime + ";base64, " + b.b64 +
         R"(" /></div>)";
}

std::string imagePage(const std::string& escapedTitle, const std::string& tabs, const Block& b) {
  // The expiry alone picks the script, just as it decides in viewBlock whether data-exp and
  // data-creds appear, so attributes and script stay in step.
  const std::string_view script = b.exp.empty() ? pageScript : pageScriptSigned;
  return std::string(pageHead) + heading(escapedTitle) + tabs + viewBlock(b) + kNav +
         std::string(script) + kEnd;
}

// The page script's source without the lines marked for signed links.
std::string unsignedScript(const std::string& source) {
  // For example, "a\nb // [signed links]\nc\n" becomes "a\nc\n": the marked line goes together
  // with its line break and leaves no blank line.
  std::istringstream lines(source);
  std::string kept;
  bool first = true;
  for (std::string line; std::getline(lines, line);) {
    // The marker counts only at the very end of a line and with its leading space. A line with
    // anything after the marker is kept.
    if (line.ends_with(" // [signed links]")) continue;
    // A flag is needed because kept is still empty after a blank first line, and that line's break
    // must not be lost.
    if (!first) kept += '\n';
    kept += line;
    first = false;
  }
  // getline doesn't tell whether the last line ended in a newline, so it is restored from the
  // source.
  if (source.ends_with('\n')) kept += '\n';
  return kept;
}

// Uses the form of renderPage without image bytes, so an image has to be in ImgB64 already.
httpd::ResponseWriter render(const view& v) {
  httpd::ResponseWriter w;
  renderPage(w, v);
  return w;
}

TEST(PageTexts, AreTheSourceFilesInTheirElements) {
  // The constants must equal the files on disk byte for byte, including a final newline before the
  // closing tag.
  EXPECT_EQ(pageHead, readSource("cmd/viewer/web/page_head.html") + "<style>" +
                          readSource("cmd/viewer/web/page_style.css") + "</style>");
  const std::string script = readSource("cmd/viewer/web/page_script.js");
  EXPECT_EQ(pageScriptSigned, "<script>" + script + "</script>");
  EXPECT_EQ(pageScript, "<script>" + unsignedScript(script) + "</script>");
  // Without keys the page carries nothing of signed links.
  EXPECT_NE(pageScriptSigned.find("&cred="), std::string_view::npos);
  // These searches don't rely on the markers. If a line using credentials lacked its marker,
  // unsignedScript would keep it as well and the comparison above could still pass.
  EXPECT_EQ(pageScript.find("&cred="), std::string_view::npos);
  EXPECT_EQ(pageScript.find("[signed links]"), std::string_view::npos);
  EXPECT_EQ(pageScript.find("data.creds"), std::string_view::npos);
  EXPECT_TRUE(pageHead.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(pageHead.find(R"(<head><meta charset="utf-8"></head>)"), std::string_view::npos);
  EXPECT_TRUE(pageHead.ends_with("</style>"));
}

TEST(RenderPage, MessagePages) {
  struct Case {
    std::string title, msg;
    std::string escapedTitle, escapedMsg;
  };
  // Quotes are expected as the numeric forms &#39; and &#34;, while umlauts stay as they are.
  const Case cases[] = {
      {"", "Keine Suchkriterien angegeben. Beispiel: ?Erp+BelegNr=RE001", "",
       "Keine Suchkriterien angegeben. Beispiel: ?Erp+BelegNr=RE001"},
      {"Erp BelegNr=RE001", "Kein Beleg gefunden.", "Erp BelegNr=RE001", "Kein Beleg gefunden."},
      {"a&b='<x>'\"", R"(Fehler: Attribut "Größe" & <unbekannt>)",
       "a&amp;b=&#39;&lt;x&gt;&#39;&#34;",
       "Fehler: Attribut &#34;Größe&#34; &amp; &lt;unbekannt&gt;"},
      {"Kunde=Müller & Söhne", "", "Kunde=Müller &amp; Söhne", ""},  // heading only
      {"", "", "", ""},
  };
  for (const auto& c : cases) {
    view v;
    v.Title = c.title;
    v.Msg = c.msg;
    v.Docs = {4, 5};  // no image: ids play no part
    const httpd::ResponseWriter w = render(v);
    // A message that reports an error is still sent with status 200.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), messagePage(c.escapedTitle, c.escapedMsg)) << c.title << " / " << c.msg;
  }
}

TEST(RenderPage, ImagePages) {
  // Expected for the ids 17, 23, 5: they keep the order given, labels count from 1, and the first
  // tab is the active one.
  const std::string tabs3 =
      R"(<div class="tabs">)"
      R"(<button type="button" class="tab active" data-doc="17" title="Dokument-ID 17">Beleg 1</button>)"
      R"(<button type="button" class="tab" data-doc="23" title="Dokument-ID 23">Beleg 2</button>)"
      R"(<button type="button" class="tab" data-doc="5" title="Dokument-ID 5">Beleg 3</button>)"
      R"(</div>)";
  struct Case {
    std::string name;
    view v;
    std::string escapedTitle, tabs;
    Block block;
  };
  // Fields left out of a view keep their defaults, which is how most rows check that data-page,
  // data-exp and data-creds are absent. Credentials pair with Docs by position, so the second one,
  // yuX3B_5r, appears as 23:yuX3B_5r. The row with DocID -3 and no Docs still expects a full view
  // block, only without tabs.
  const std::vector<Case> cases = {
      {"one hit",
       {.Title = "Erp BelegNr=RE001",
        .ImgMime = "image/png",
        .ImgB64 = "iVBORw0KGgo=",
        .DocID = 17,
        .Docs = {17},
        .Height = 1080,
        .LinkHost = "dms.example",
        .LinkPort = "17001",
        .Archive = "1"},
       "Erp BelegNr=RE001",
       "",
       {"17", "1080", "dms.example", "17001", "1", "image/png", "iVBORw0KGgo="}},
      {"three hits in the DMS's order; the message is not shown",
       {.Title = "A=1, b=2",
        .Msg = "nicht zeigen",
        .ImgMime = "image/jpeg",
        .ImgB64 = "/9j/4A==",
        .DocID = 17,
        .Docs = {17, 23, 5},
        .Height = 600,
        .LinkHost = "h",
        .LinkPort = "1",
        .Archive = "A"},
       "A=1, b=2",
       tabs3,
       {"17", "600", "h", "1", "A", "image/jpeg", "/9j/4A=="}},
      {"special characters in every escaped value",
       {.Title = "Straße=\"&'<>\"",
        .ImgMime = "image/gif",
        .ImgB64 = "R0lGODlh",
        .DocID = -3,
        .Docs = {},
        .Height = 9223372036854775807,
        .LinkHost = "h\"x",
        .LinkPort = "<1&2>",
        .Archive = "Ärchiv'"},
       "Straße=&#34;&amp;&#39;&lt;&gt;&#34;",
       "",
       {"-3", "9223372036854775807", "h&#34;x", "&lt;1&amp;2&gt;", "Ärchiv&#39;", "image/gif",
        "R0lGODlh"}},
      {"a later page is named for the page script",
       {.ImgMime = "image/png",
        .ImgB64 = "AA==",
        .DocID = 8,
        .Docs = {8},
        .Height = 1080,
        .Archive = "1",
        .Page = 3},
       "",
       "",
       {"8", "1080", "", "", "1", "image/png", "AA==", "3"}},
      {"under a signed link: the expiry and each hit's credential",
       {.Title = "A=1",
        .ImgMime = "image/png",
        .ImgB64 = "AA==",
        .DocID = 17,
        .Docs = {17, 23, 5},
        .Height = 1080,
        .Archive = "1",
        .Exp = 1893456000,
        .Credentials = {"uPoG5-nb", "yuX3B_5r", "Zz9"}},
       "A=1",
       tabs3,
       {"17", "1080", "", "", "1", "image/png", "AA==", "", "1893456000",
        "17:uPoG5-nb 23:yuX3B_5r 5:Zz9"}},
      {"empty link values",
       {.ImgMime = "image/png", .ImgB64 = "AA==", .DocID = 1, .Docs = {1}, .Height = 1},
       "",
       "",
       {"1", "1", "", "", "", "image/png", "AA=="}},
  };
  for (const auto& c : cases) {
    const httpd::ResponseWriter w = render(c.v);
    EXPECT_EQ(w.status(), 200) << c.name;
    EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8") << c.name;
    EXPECT_EQ(w.body(), imagePage(c.escapedTitle, c.tabs, c.block)) << c.name;
  }
}

// Raw bytes passed as the third argument must give the same page as the same image passed as
// base64 text in ImgB64.
TEST(RenderPage, ImageBytesAreEncodedIntoTheSamePage) {
  std::string image = "\x89PNG\r\n\x1A\n";
  // Multiplying by 7 runs through all 256 byte values, zero included, within the first 256 steps,
  // so an encoder that stopped at a zero byte or mishandled high bytes would show up.
  for (int i = 0; i < 1000; ++i) image += static_cast<char>(i * 7);
  view v{.Title = "t",
         .ImgMime = "image/png",
         .DocID = 8,
         .Docs = {8, 9},
         .Height = 700,
         .LinkHost = "l",
         .LinkPort = "2",
         .Archive = "3"};

  httpd::ResponseWriter fromBytes;
  renderPage(fromBytes, v, image);
  // Set only after the first rendering, so that one had nothing but the bytes to work from.
  v.ImgB64 = base::base64(image);
  const httpd::ResponseWriter fromText = render(v);
  EXPECT_EQ(fromBytes.body(), fromText.body());

  // With no image bytes and no ImgB64 the result is a message page, even though a type and a DocID
  // are set.
  httpd::ResponseWriter empty;
  renderPage(empty, view{.Title = "t", .ImgMime = "text/plain; charset=utf-8", .DocID = 8}, "");
  EXPECT_EQ(empty.body(), messagePage("t", ""));
}

TEST(RenderPage, WritesTheViewBlockAsOnePieceSizedInAdvance) {
  // 1048576 bytes leave a remainder of 1 when divided by 3, so the encoded text is 1398104
  // characters long and ends in two padding signs.
  const std::string image(1 << 20, '\x42');  // a 1 MB page image
  httpd::ResponseWriter w;
  renderPage(w, view{.ImgMime = "image/png", .DocID = 1, .Docs = {1}, .Height = 1080}, image);

  const std::string b64 = base::base64(image);
  const std::string want = viewBlock({"1", "1080", "", "", "", "image/png", std::string(b64)});
  // Points into the writer's own pieces, so w must stay alive and unchanged until the last check.
  const std::string* block = nullptr;
  for (const auto& piece : w.pieces()) {
    if (piece.owned.find(R"(<div id="view")") != std::string::npos) block = &piece.owned;
  }
  // Fatal on purpose, because the next lines dereference the pointer.
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(*block, want);  // nothing else shares the piece
  // A string that grows by appending usually ends up with spare room, so equal capacity and size
  // point to a single allocation of exactly the final length.
  EXPECT_EQ(block->capacity(), block->size()) << "the block grew after its first allocation";
}

TEST(RenderPage, ReplacesOnlyTheContentType) {
  httpd::ResponseWriter w;
  // Set in lower case beforehand to show that the name is matched without regard to case when
  // renderPage sets its own type.
  w.setHeader("content-type", "text/plain");
  w.setHeader("X-Other", "stays");
  renderPage(w, view{.Msg = "m"});
  EXPECT_EQ(w.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.header("X-Other"), "stays");
  size_t contentTypes = 0;
  // Counts both spellings, since a lookup by name alone wouldn't reveal a second entry left beside
  // the new one.
  for (const auto& [name, value] : w.headers())
    contentTypes += name == "Content-Type" || name == "content-type";
  EXPECT_EQ(contentTypes, 1u);
}

// With no hit or just one there is nothing to switch between, so the result is empty, without even
// the enclosing div.
TEST(TabsHTML, OnlyForTwoOrMoreHits) {
  EXPECT_EQ(tabsHTML({}), "");
  EXPECT_EQ(tabsHTML({42}), "");
  EXPECT_EQ(
      tabsHTML({42, 7}),
      R"(<div class="tabs">)"
      R"(<button type="button" class="tab active" data-doc="42" title="Dokument-ID 42">Beleg 1</button>)"
      R"(<button type="button" class="tab" data-doc="7" title="Dokument-ID 7">Beleg 2</button>)"
      R"(</div>)");
}

// Checks the bars by themselves against the text that imagePage also uses, so a change in them
// shows here apart from the rest of the page.
TEST(NavHTML, IsTheSameTwoBarsEveryTime) {
  EXPECT_EQ(navHTML(), kNav);
}

}  // namespace
}  // namespace viewer
