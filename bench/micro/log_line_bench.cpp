// One JSON log line, formatted and handed to the log writer thread, which writes the lines to
// /dev/null in batches; the wait for room, when the writer falls behind, is counted too.

#include <benchmark/benchmark.h>

#include "glog/line_pipeline.h"
#include "glog/logger.h"
#include "micro/alloc_counter.h"
#include "micro/dev_null.h"
#include "micro/fixtures.h"

namespace {

const glog::Logger& Logger() {
  static const glog::Logger logger("didarazurodevavovidarivozi",
                                   glog::Batched(std::make_shared<bench::DevNull>()));
  return logger;
}

void BM_LogLineFields(benchmark::State& state) {
  bench::AllocationScope allocations;
  for (auto _ : state) {
    Logger()
        .Debug()
        .Str("client_id", "wss-0b8e7c1e-4f7a-4f43-9d2f-0f6c3f1f9a11")
        .Int("contentSize", 42)
        .Msg("Received UDP message");
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_LogLineFields);

void BM_LogLineFormatted(benchmark::State& state) {
  bench::AllocationScope allocations;
  for (auto _ : state) {
    Logger().Info().Msgf("Successfully forwarded KNX message from WSS to UDP origin {}",
                         bench::kTool);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_LogLineFormatted);

void BM_LogLineBelowLevel(benchmark::State& state) {
  for (auto _ : state) {
    Logger().Trace().Msgf("Dropped before formatting {}", bench::kTool);
  }
}
BENCHMARK(BM_LogLineBelowLevel);

}  // namespace
