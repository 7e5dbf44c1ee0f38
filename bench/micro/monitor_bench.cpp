// The telegram monitor on the tunnel's path: what each frame costs it, in each direction.

#include <benchmark/benchmark.h>

#include "knx_monitor/tunnel_monitor.h"
#include "micro/alloc_counter.h"
#include "micro/fixtures.h"

namespace {

void BM_MonitorObserve(benchmark::State& state, const char* fixture) {
  const common::Bytes& frame = bench::Fixture(fixture);
  knx_monitor::TunnelMonitor monitor;
  // The ring exists from the first telegram on; steady state is what the tunnel pays.
  monitor.Observe(knx_monitor::Direction::ToHome, 20000, frame);
  bench::AllocationScope allocations;
  for (auto _ : state) {
    monitor.Observe(knx_monitor::Direction::ToHome, 20000, frame);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_MonitorObserve, tunnelling_request, "tunnelling_request_from_client");
BENCHMARK_CAPTURE(BM_MonitorObserve, tunnelling_ack, "tunnelling_ack_from_server");

}  // namespace
