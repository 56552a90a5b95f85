// The viewer page's fixed texts. They are kept as readable files beside the
// code (page_head.html, page_style.css, page_script.js) and embedded into
// the program at build time by embed_texts.cmake.
#pragma once

#include <string_view>

namespace viewer {

// The document type, the head element, the opening body tag and the complete
// style element.
extern const std::string_view pageHead;

// The complete script element of the image page.
extern const std::string_view pageScript;
// The same for a page served under a signed link: it adds the link's expiry
// and the document's credential to every /thumb address.
extern const std::string_view pageScriptSigned;

}  // namespace viewer
