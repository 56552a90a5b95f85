// Decoding a search answer of 1,000 hits: the JSON reader and the decoding
// of the hits (what Search does with the answer body), the decoding alone,
// and the whole Search against the substitute DMS on loopback (one POST,
// reading, parsing and decoding) with one hit and with 1,000.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/bench_data.h"
#include "tarvik/client.h"
#include "tarvik/json.h"
#include "tarvik/search_decode.h"
#include "testing/substitute_dms.h"

namespace {

void BM_DecodeSearchAnswer(benchmark::State& state) {
  const std::string answer = bench::searchAnswer(1000);
  for (auto _ : state) {
    auto value = tarvik::parseJSON(answer);
    if (!value) {
      state.SkipWithError(value.error().text().c_str());
      break;
    }
    auto hits = tarvik::decodeDocuments(*value);
    if (!hits || hits->size() != 1000) {
      state.SkipWithError("the answer did not decode into 1,000 hits");
      break;
    }
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_DecodeSearchAnswer);

void BM_DecodeDocuments(benchmark::State& state) {
  const auto value = tarvik::parseJSON(bench::searchAnswer(1000));
  if (!value) {
    state.SkipWithError(value.error().text().c_str());
    return;
  }
  for (auto _ : state) {
    auto hits = tarvik::decodeDocuments(*value);
    benchmark::DoNotOptimize(hits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 1000));
}
BENCHMARK(BM_DecodeDocuments);

void BM_Search(benchmark::State& state) {
  const size_t hits = static_cast<size_t>(state.range(0));
  subdms::Options options;
  options.data.attributes = {{"BELEGNR", "Erp BelegNr"}};
  subdms::SubstituteDms dms(std::move(options));
  const std::string answer = bench::searchAnswer(hits);
  dms.setHandler(subdms::Route::SearchDocuments,
                 [&](const subdms::Recorded&) { return subdms::Answer{.body = answer}; });
  tarvik::Config config;
  config.Host = dms.hostPort();
  config.APIKey = "bench";
  auto client = tarvik::New(config);
  const std::vector<tarvik::Filter> filters = {{"Erp BelegNr", "RE1", ""}};
  // On the client's own loop, as a handler would call it.
  auto search = [&] { return runtime::blockOn(client->loops().at(0), client->Search(filters)); };
  if (auto warm = search(); !warm || warm->size() != hits) {
    state.SkipWithError("the first search failed");
    return;
  }
  for (auto _ : state) {
    auto found = search();
    if (!found) {
      state.SkipWithError(found.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * hits));
}
BENCHMARK(BM_Search)->Arg(1)->Arg(1000)->UseRealTime();

}  // namespace
