// base64 of a 300 KB page image, beside memcpy of the same bytes: the viewer
// page carries its first page image as base64, so this runs once per page.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "base/base64.h"
#include "bench/bench_data.h"

namespace {

constexpr size_t kImageBytes = 300 * 1024;

// Into memory sized in advance, as renderPage does.
void BM_Base64(benchmark::State& state) {
  const std::string image = bench::pngImage(kImageBytes);
  std::string out(base::base64Size(image.size()), '\0');
  for (auto _ : state) {
    char* end = base::encodeBase64(image, out.data());
    benchmark::DoNotOptimize(end);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Base64);

// Including the allocation of the text.
void BM_Base64String(benchmark::State& state) {
  const std::string image = bench::pngImage(kImageBytes);
  for (auto _ : state) {
    std::string text = base::base64(image);
    benchmark::DoNotOptimize(text.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Base64String);

// The floor: copying the same bytes once.
void BM_Memcpy(benchmark::State& state) {
  const std::string image = bench::pngImage(kImageBytes);
  std::string out(image.size(), '\0');
  for (auto _ : state) {
    std::memcpy(out.data(), image.data(), image.size());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
}
BENCHMARK(BM_Memcpy);

}  // namespace
