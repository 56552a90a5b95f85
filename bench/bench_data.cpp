/*
 * Builds the benchmarks' inputs in memory from a size or hit count alone, so runs with equal
 * arguments measure equal bytes.
 */
#include "bench/bench_data.h"

#include <random>
#include <string_view>

namespace bench {

std::string pngImage(size_t n) {
  constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n";
  // For n below 8 the signature itself is cut, so the result has exactly n bytes.
  std::string image(kSignature.substr(0, n));
  std::mt19937_64 random(20240601);
  while (image.size() < n) image += static_cast<char>(random() & 0xFF);
  return image;
}

std::string searchAnswer(size_t hits) {
  std::string answer = "[";
  for (size_t i = 1; i <= hits; ++i) {
    if (i > 1) answer += ',';
    const std::string n = std::to_string(i);
    answer += R"({"docId":)" + n + R"(,"classifyAttributes":{"BELEGNR":"RE)" + n +
              R"(","KUNDE":"Kunde )" + n + R"("}})";
  }
  answer += ']';
  return answer;
}

}  // namespace bench
