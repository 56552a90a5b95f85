// Content sniffing of page images (both handlers, once per image) and of
// text that matches no signature, which walks the whole signature table.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_data.h"
#include "cmd/viewer/web/sniff.h"

namespace {

void sniff(benchmark::State& state, const std::string& data) {
  for (auto _ : state) {
    auto type = viewer::detectContentType(data);
    benchmark::DoNotOptimize(type);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SniffPng(benchmark::State& state) {
  sniff(state, bench::pngImage(300 * 1024));
}
BENCHMARK(BM_SniffPng);

void BM_SniffJpeg(benchmark::State& state) {
  std::string jpeg = "\xFF\xD8\xFF\xE0";
  jpeg += bench::pngImage(20 * 1024).substr(8);
  sniff(state, jpeg);
}
BENCHMARK(BM_SniffJpeg);

void BM_SniffPlainText(benchmark::State& state) {
  std::string text;
  while (text.size() < 2048) text += "Seite nicht gefunden. ";
  sniff(state, text);
}
BENCHMARK(BM_SniffPlainText);

}  // namespace
