// The HTML escaper and renderPage with any title, message, link host, link
// port, archive, hit ids and page image. Fields: title, message, link host,
// link port, archive, ids (8 bytes each), then the image bytes.
//
// Property: no "<", ">", '"', "'" or "&" of a value reaches the page raw.
// The page for the values is compared with the page for empty values: the
// raw markup characters must be exactly those of the fixed markup, and each
// of the five references must occur once more for every such character in
// the values.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/html.h"
#include "cmd/viewer/web/page.h"
#include "cmd/viewer/web/sniff.h"
#include "fuzz/fuzz_input.h"

using fuzzing::require;

namespace {

size_t countOf(std::string_view text, std::string_view needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

std::vector<int64_t> idsOf(std::string_view bytes) {
  std::vector<int64_t> ids;
  for (size_t at = 0; at + 8 <= bytes.size() && ids.size() < 64; at += 8) {
    int64_t id = 0;
    std::memcpy(&id, bytes.data() + at, sizeof id);
    ids.push_back(id);
  }
  return ids;
}

std::string render(const viewer::view& v, std::string_view image) {
  httpd::ResponseWriter w;
  viewer::renderPage(w, v, image);
  require(w.status() == 200, "every page has status 200");
  require(w.header("Content-Type") == "text/html; charset=utf-8", "every page is HTML");
  return w.body();
}

struct Reference {
  char raw;
  std::string_view escaped;
};
constexpr Reference kReferences[] = {
    {'&', "&amp;"}, {'\'', "&#39;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&#34;"},
};

void checkEscaper(std::string_view text) {
  const std::string escaped = base::escapeHTML(text);
  for (const auto& ref : kReferences) {
    require(countOf(escaped, ref.escaped) >= countOf(text, std::string_view(&ref.raw, 1)),
            "every special character becomes its reference", text);
    if (ref.raw != '&') {
      require(escaped.find(ref.raw) == std::string::npos, "no special character stays raw", text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::FuzzInput input(data, size);
  viewer::view v;
  v.Title = input.next();
  v.Msg = input.next();
  v.LinkHost = input.next();
  v.LinkPort = input.next();
  v.Archive = input.next();
  v.Docs = idsOf(input.next());
  const std::string image(input.rest());
  v.DocID = v.Docs.empty() ? 0 : v.Docs.front();
  v.Height = static_cast<int64_t>(size);
  v.ImgMime = std::string(viewer::detectContentType(image));

  for (const std::string* value : {&v.Title, &v.Msg, &v.LinkHost, &v.LinkPort, &v.Archive}) {
    checkEscaper(*value);
  }

  // The same page with values free of markup characters; a message stays
  // a message, since only a message page has the paragraph.
  viewer::view blank = v;
  blank.Title = blank.LinkHost = blank.LinkPort = blank.Archive = "";
  blank.Msg = v.Msg.empty() ? "" : "m";
  const std::string page = render(v, image);
  const std::string fixed = render(blank, image);

  // Only the values that the page shows count: the message only on the
  // message page, the link values only on the image page.
  std::string shown = v.Title;
  if (image.empty()) {
    shown += v.Msg;
  } else {
    shown += v.LinkHost + v.LinkPort + v.Archive;
  }
  for (const auto& ref : kReferences) {
    const size_t inValues = countOf(shown, std::string_view(&ref.raw, 1));
    require(countOf(page, ref.escaped) == countOf(fixed, ref.escaped) + inValues,
            "each special character of a value is written as its reference", page);
    if (ref.raw != '&') {
      require(countOf(page, std::string_view(&ref.raw, 1)) ==
                  countOf(fixed, std::string_view(&ref.raw, 1)),
              "no special character of a value reaches the page raw", page);
    }
  }
  return 0;
}
