/*
 * Builds the viewer's HTML answer as a sequence of body pieces on the response. Both renderPage
 * overloads wrap their image in an ImageText and meet in writePage, which lets the image's size
 * decide between the image page and the message page. Markup constants and values alternate, so a
 * constant often ends inside an open attribute that a later one closes. Free text such as the
 * title, message and link fields passes through base::escapeHTML first, while numbers go in as
 * they are. No state is kept between calls except the navigation bars, built once.
 */
#include "cmd/viewer/web/page.h"

#include "base/base64.h"
#include "base/html.h"
#include "cmd/viewer/web/page_texts.h"

namespace viewer {

namespace {

constexpr std::string_view kHeadingOpen = "<h3>Tarvik&gt;";
constexpr std::string_view kHeadingClose = "</h3>";
constexpr std::string_view kPageEnd = "</body></html>";

// The fixed pieces of the view block, in the order they are written; the
// values go between them.
constexpr std::string_view kViewOpen =
    R"(<div id="view" class="imgbox" style="position:absolute" data-doc=")";
// The leading quote closes the value written before it, as in the attribute pieces that follow. An
// optional name and value can therefore be dropped together: with Page 1 and Exp 0, kViewTagEnd
// closes data-archive directly.
constexpr std::string_view kHeightAttr = R"(" data-height=")";
constexpr std::string_view kLinkHostAttr = R"(" data-linkhost=")";
constexpr std::string_view kLinkPortAttr = R"(" data-linkport=")";
constexpr std::string_view kArchiveAttr = R"(" data-archive=")";
constexpr std::string_view kPageAttr = R"(" data-page=")";
constexpr std::string_view kExpAttr = R"(" data-exp=")";
constexpr std::string_view kCredsAttr = R"(" data-creds=")";
constexpr std::string_view kViewTagEnd = R"(">)";
constexpr std::string_view kImgOpen = R"(<img id="pg" class="center-fit" src="data:)";
constexpr std::string_view kBase64Marker = ";base64, ";
constexpr std::string_view kImgClose = R"(" /></div>)";

// Ends inside the class attribute so that kTabActive can still extend it; kTabDoc brings the
// closing quote.
constexpr std::string_view kTabOpen = R"(<button type="button" class="tab)";
constexpr std::string_view kTabActive = " active";
constexpr std::string_view kTabDoc = R"(" data-doc=")";
constexpr std::string_view kTabTitle = R"(" title="Dokument-ID )";
constexpr std::string_view kTabLabel = R"(">Beleg )";
constexpr std::string_view kTabClose = "</button>";

constexpr std::string_view kLinkIcon =
    R"(<a class="open" href="#" title="In Tarvik öffnen" style="display:none">)"
    R"(<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2")"
    R"( stroke-linecap="round" stroke-linejoin="round">)"
    R"(<path d="M10 13a5 5 0 0 0 7.54.54l3-3a5 5 0 0 0-7.07-7.07l-1.72 1.71"/>)"
    R"(<path d="M14 11a5 5 0 0 0-7.54-.54l-3 3a5 5 0 0 0 7.07 7.07l1.71-1.71"/></svg></a>)";
// Classes instead of ids, because navHTML() writes this piece twice into one page.
constexpr std::string_view kPager =
    R"html(<span class="pager"><button class="prev" type="button" title="Zurück (←)">)html"
    R"html(&#8249;</button><span class="lbl"></span>)html"
    R"html(<button class="next" type="button" title="Weiter (→)">&#8250;</button></span>)html";

// The page image's base64 text: given as text, or as raw bytes that are
// encoded where the text is needed.
class ImageText {
 public:
  // Both factories only keep a view, so the caller's text or bytes must outlive the ImageText.
  static ImageText encoded(std::string_view text) { return ImageText(text, {}); }
  static ImageText raw(std::string_view bytes) { return ImageText({}, bytes); }

  // Must match what appendTo() adds, since viewBlock() reserves by it. Three raw bytes count as 4
  // characters. Empty raw bytes fall back to the text, which raw() leaves empty, so the result is
  // 0.
  size_t size() const { return raw_.empty() ? text_.size() : base::base64Size(raw_.size()); }

  void appendTo(std::string& out) const {
    if (raw_.empty()) {
      out += text_;
      return;
    }
    // The existing characters survive the resize and encoding starts behind them. The lambda
    // returns the new total length: with 100 characters present and 3 raw bytes, 104.
    const size_t at = out.size();
    // Returns the length written, not its size argument (see base64()).
    out.resize_and_overwrite(at + size(),
                             [&](char* p, size_t) { return base::encodeBase64(raw_, p + at) - p; });
  }

 private:
  ImageText(std::string_view text, std::string_view raw) : text_(text), raw_(raw) {}
  std::string_view text_;
  std::string_view raw_;
};

std::string heading(std::string_view title) {
  std::string out(kHeadingOpen);
  out += base::escapeHTML(title);
  out += kHeadingClose;
  return out;
}

// The credentials of a signed page as "doc:credential doc:credential".
// Credentials are base64url text, so they hold neither ":" nor a blank.
std::string credentialsText(const view& v) {
  // Stops at the shorter of the two lists, so an id without a credential is left out. Docs 7 and 9
  // with credentials a and b give "7:a 9:b".
  std::string text;
  for (size_t i = 0; i < v.Docs.size() && i < v.Credentials.size(); ++i) {
    if (!text.empty()) text += ' ';
    text += std::to_string(v.Docs[i]);
    text += ':';
    text += v.Credentials[i];
  }
  return text;
}

// The 20 pieces of the view block as one text, allocated once at its final
// size: the image text is by far the largest piece.
std::string viewBlock(const view& v, const ImageText& image) {
  // These strings need names: head holds only views of them, read twice further down.
  const std::string docID = std::to_string(v.DocID);
  const std::string height = std::to_string(v.Height);
  const std::string linkHost = base::escapeHTML(v.LinkHost);
  const std::string linkPort = base::escapeHTML(v.LinkPort);
  const std::string archive = base::escapeHTML(v.Archive);
  const bool laterPage = v.Page > 1;
  const std::string page = laterPage ? std::to_string(v.Page) : "";
  const bool signedLink = v.Exp > 0;
  const std::string exp = signedLink ? std::to_string(v.Exp) : "";
  const std::string credentials = signedLink ? credentialsText(v) : "";
  const std::string_view head[] = {
      kViewOpen,
      docID,
      kHeightAttr,
      height,
      kLinkHostAttr,
      linkHost,
      kLinkPortAttr,
      linkPort,
      kArchiveAttr,
      archive,
      laterPage ? kPageAttr : "",
      page,
      signedLink ? kExpAttr : "",
      exp,
      signedLink ? kCredsAttr : "",
      credentials,
      kViewTagEnd,
      kImgOpen,
      v.ImgMime,
      kBase64Marker,
  };
  // kImgClose is counted apart from head because the image text goes between the two.
  size_t size = image.size() + kImgClose.size();
  for (const auto piece : head) size += piece.size();

  std::string block;
  block.reserve(size);
  for (const auto piece : head) block += piece;
  image.appendTo(block);
  block += kImgClose;
  return block;
}

void writePage(httpd::ResponseWriter& w, const view& v, const ImageText& image) {
  w.setHeader("Content-Type", "text/html; charset=utf-8");
  w.writeFixed(pageHead);
  w.write(std::string_view(heading(v.Title)));
  if (image.size() > 0) {
    // Initialised once, even when several connection threads render their first page together, and
    // it stays alive after the call, like the other texts given to writeFixed.
    static const std::string navBars = navHTML();
    w.write(std::string_view(tabsHTML(v.Docs)));
    w.write(viewBlock(v, image));
    w.writeFixed(navBars);
    // The same test as signedLink in viewBlock(), so the signed script runs only on a page that
    // carries data-exp and data-creds. The two must change together.
    w.writeFixed(v.Exp > 0 ? pageScriptSigned : pageScript);
  } else if (!v.Msg.empty()) {
    std::string paragraph = "<p>";
    paragraph += base::escapeHTML(v.Msg);
    paragraph += "</p>";
    w.write(std::string_view(paragraph));
  }
  w.writeFixed(kPageEnd);
}

}  // namespace

void renderPage(httpd::ResponseWriter& w, const view& v) {
  writePage(w, v, ImageText::encoded(v.ImgB64));
}

void renderPage(httpd::ResponseWriter& w, const view& v, std::string_view image) {
  writePage(w, v, ImageText::raw(image));
}

// Position decides the label and the active tab, not the id: ids 40 and 55 become "Beleg 1",
// active, and "Beleg 2". A repeated id gets a tab of its own.
std::string tabsHTML(const std::vector<int64_t>& docs) {
  if (docs.size() < 2) return {};
  std::string bar = R"(<div class="tabs">)";
  for (size_t i = 0; i < docs.size(); ++i) {
    const std::string id = std::to_string(docs[i]);
    bar += kTabOpen;
    if (i == 0) bar += kTabActive;
    bar += kTabDoc;
    bar += id;
    bar += kTabTitle;
    bar += id;
    bar += kTabLabel;
    bar += std::to_string(i + 1);
    bar += kTabClose;
  }
  bar += "</div>";
  return bar;
}

std::string navHTML() {
  std::string bar(kPager);
  bar += kLinkIcon;
  std::string bars = R"(<div class="navbar top">)";
  bars += bar;
  bars += R"(</div><div class="navbar bottom">)";
  bars += bar;
  bars += "</div>";
  return bars;
}

}  // namespace viewer
