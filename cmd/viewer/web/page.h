// The viewer page: the one HTML answer of the viewer handler. A fixed head
// with the style sheet, a heading that names the search criteria, then
// either the image page (tab bar, view block with the page image inline,
// two navigation bars, the page script) or a paragraph with a message. The
// ids, classes and data attributes written here are the contract with the
// page script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/message.h"

namespace viewer {

// Everything renderPage needs for one page.
struct view {
  std::string Title = {};          // the criteria as name=value, joined by ", "; may be empty
  std::string Msg = {};            // German message, written only on the message page
  std::string ImgMime = {};        // sniffed media type of the page image, written unchanged
  std::string ImgB64 = {};         // the page image in base64; non-empty selects the image page
  int64_t DocID = 0;               // the document shown first
  std::vector<int64_t> Docs = {};  // the ids of all hits, in the DMS's order
  int64_t Height = 0;              // height in pixels with which page images are requested
  std::string LinkHost = {};       // host, port and archive of the dms-link moniker
  std::string LinkPort = {};
  std::string Archive = {};
  // The page of the first hit that the image shows. The page script starts
  // the initial document there; it reaches the markup (data-page) only when
  // it is not the first page, so the common page stays as it is.
  int64_t Page = 1;
  // Signed links only: the link's expiry, and per id of Docs, in that order,
  // the credential /thumb requires. With Exp 0 neither reaches the markup.
  int64_t Exp = 0;
  std::vector<std::string> Credentials = {};
};

// Sets "Content-Type" to "text/html; charset=utf-8" and writes the whole page
// for v. Sets no status, so the page goes out with status 200. Cannot fail;
// a failed write is ignored.
void renderPage(httpd::ResponseWriter& w, const view& v);

// renderPage for a v whose base64 text is that of image; v.ImgB64 is not
// read. The text is encoded straight into the view block, so a large image
// is encoded once and not copied as text. An empty image gives the page
// without image, as an empty ImgB64 does.
void renderPage(httpd::ResponseWriter& w, const view& v, std::string_view image);

// The tab bar, one tab per id, the first one active; "" for fewer than two ids.
std::string tabsHTML(const std::vector<int64_t>& docs);

// The two navigation bars, top and bottom, each with the pager and the link icon.
std::string navHTML();

}  // namespace viewer
