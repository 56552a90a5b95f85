// renderPage with a 300 KB page image and two hits: the whole viewer page as
// the viewer handler writes it, base64 encoding included.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_data.h"
#include "cmd/viewer/web/page.h"
#include "cmd/viewer/web/sniff.h"

namespace {

void BM_RenderPage(benchmark::State& state) {
  const std::string image = bench::pngImage(static_cast<size_t>(state.range(0)));
  const viewer::view v{
      .Title = "Erp BelegNr=RE300",
      .ImgMime = std::string(viewer::detectContentType(image)),
      .DocID = 2,
      .Docs = {2, 1},
      .Height = 1080,
      .LinkHost = "dms.example",
      .LinkPort = "17001",
      .Archive = "1",
  };
  size_t pageBytes = 0;
  for (auto _ : state) {
    httpd::ResponseWriter w;
    viewer::renderPage(w, v, image);
    pageBytes = w.bodySize();
    benchmark::DoNotOptimize(pageBytes);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image.size()));
  state.counters["page_bytes"] = static_cast<double>(pageBytes);
}
BENCHMARK(BM_RenderPage)->Arg(300 * 1024);

}  // namespace
