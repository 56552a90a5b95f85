// Inputs shared by the micro-benchmarks: page images and a search answer of
// the sizes the viewer meets in use.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

// n bytes that start with the PNG signature and go on with pseudo-random
// bytes (the same in every run), like a compressed page image.
std::string pngImage(size_t n);

// The DMS's answer to a search with `hits` hits: a JSON array of
// {"docId": N, "classifyAttributes": {...}} with two attributes each.
std::string searchAnswer(size_t hits);

}  // namespace bench
