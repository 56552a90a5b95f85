// Query decoding: every request of either handler starts with it.
#include <benchmark/benchmark.h>

#include <string_view>

#include "base/query.h"

namespace {

// Shared timing loop: one iteration parses the query once, so items per second are queries per
// second.
void decode(benchmark::State& state, std::string_view query) {
  for (auto _ : state) {
    auto values = base::parseQuery(query);
    // Keeps the otherwise unused result alive, so the parse is not optimized away.
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_ParseQueryThumb(benchmark::State& state) {
  decode(state, "doc=12345&page=3&height=1080");
}
BENCHMARK(BM_ParseQueryThumb);

void BM_ParseQueryViewer(benchmark::State& state) {
  // %26 is an ampersand inside the Kunde value, not a separator.
  decode(state, "Erp+BelegNr=RE001&Kunde=M%C3%BCller+%26+S%C3%B6hne&Datum=2024-06-01&height=1080");
}
BENCHMARK(BM_ParseQueryViewer);

}  // namespace
