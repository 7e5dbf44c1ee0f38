// HPAI listing and rewriting, done for every frame in each direction of a tunnel.

#include <benchmark/benchmark.h>

#include "knx_discovery/utils/hpai.h"
#include "micro/alloc_counter.h"
#include "micro/fixtures.h"

namespace {

namespace knx = knx_discovery::utils;

const knx::HPAI kLocal{knx::kIPv4UDP, {127, 0, 0, 1}, 23456};

// Frames from the home: a connect response is rewritten, a tunnelling request passes.
void BM_RewriteHPAI(benchmark::State& state, const char* fixture) {
  const common::Bytes& frame = bench::Fixture(fixture);
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto rewritten = knx::ParseAndRewriteHpai(frame, kLocal);
    benchmark::DoNotOptimize(rewritten);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_RewriteHPAI, connect_response, "connect_response_tunnel");
BENCHMARK_CAPTURE(BM_RewriteHPAI, tunnelling_request, "tunnelling_request_from_server");

// Frames from the tool: the HPAIs it wants answers at.
void BM_ListHPAIs(benchmark::State& state, const char* fixture) {
  const common::Bytes& frame = bench::Fixture(fixture);
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto hpais = knx::GetHPAIsFromMessage(frame);
    benchmark::DoNotOptimize(hpais);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_ListHPAIs, connect_request, "connect_request_tunnel");
BENCHMARK_CAPTURE(BM_ListHPAIs, tunnelling_request, "tunnelling_request_from_client");

void BM_MessageTypeString(benchmark::State& state) {
  const common::Bytes& frame = bench::Fixture("tunnelling_ack_from_server");
  for (auto _ : state) {
    auto kind = knx::GetMessageTypeString(frame);
    benchmark::DoNotOptimize(kind);
  }
}
BENCHMARK(BM_MessageTypeString);

}  // namespace
