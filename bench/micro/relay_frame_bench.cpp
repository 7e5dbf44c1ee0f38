// Relay frames and routing headers: what every tunnelled datagram is wrapped in.

#include <benchmark/benchmark.h>

#include <array>

#include "controller/bridging/routing_header.h"
#include "micro/alloc_counter.h"
#include "micro/fixtures.h"
#include "wss_client/typed_message.h"

namespace {

// Content of one tunnelled datagram as the relay carries it: the routing header encoded from the
// tool, server and interface endpoints, then a captured tunnelling request; BM_RoutingHeaderDecode
// below relies on the header coming first.
common::Bytes TunnelContent() {
  const std::array<udp_server::UDPEndpoint, 3> endpoints{bench::kTool, bench::kServer,
                                                         bench::kInterface};
  common::Bytes content = controller::JoinEncodeEndpoints(endpoints).value();
  const auto& frame = bench::Fixture("tunnelling_request_from_client");
  content.insert(content.end(), frame.begin(), frame.end());
  return content;
}

// Wraps the same content in a UDP-type relay frame on every iteration, so allocs/op is what each
// encode of one datagram allocates.
void BM_RelayFrameEncode(benchmark::State& state) {
  const common::Bytes content = TunnelContent();
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto raw = wss_client::BuildFrame(wss_client::MessageTypeUDP, content);
    // Keeping the data pointer alive is enough to stop the compiler from dropping the build.
    benchmark::DoNotOptimize(raw.data());
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_RelayFrameEncode);

// Decodes a frame built once before the loop; BM_RelayFrameDecodeCopy below decodes the same bytes
// through NewTypedMessage, so the two allocation counts compare directly.
void BM_RelayFrameDecodeView(benchmark::State& state) {
  const common::Bytes raw = wss_client::BuildFrame(wss_client::MessageTypeUDP, TunnelContent());
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto frame = wss_client::DecodeFrame(raw);
    benchmark::DoNotOptimize(frame);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_RelayFrameDecodeView);

void BM_RelayFrameDecodeCopy(benchmark::State& state) {
  const common::Bytes raw = wss_client::BuildFrame(wss_client::MessageTypeUDP, TunnelContent());
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto message = wss_client::NewTypedMessage(raw);
    benchmark::DoNotOptimize(message);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_RelayFrameDecodeCopy);

void BM_RoutingHeaderEncode(benchmark::State& state) {
  // The same three endpoints TunnelContent encodes, so this header matches the one the decode
  // benchmark reads.
  const std::array<udp_server::UDPEndpoint, 3> endpoints{bench::kTool, bench::kServer,
                                                         bench::kInterface};
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto header = controller::JoinEncodeEndpoints(endpoints);
    benchmark::DoNotOptimize(header);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_RoutingHeaderEncode);

void BM_RoutingHeaderDecode(benchmark::State& state) {
  const common::Bytes content = TunnelContent();
  // Only the first kRoutingHeaderSize bytes are passed, leaving the tunnelled frame out of what
  // SplitDecodeEndpoints sees.
  const common::ByteView header = common::ByteView(content).first(controller::kRoutingHeaderSize);
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto endpoints = controller::SplitDecodeEndpoints(header);
    benchmark::DoNotOptimize(endpoints);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_RoutingHeaderDecode);

void BM_UDPHandlerKey(benchmark::State& state) {
  bench::AllocationScope allocations;
  for (auto _ : state) {
    // The key of the local server and tool endpoints; only its data pointer is kept from
    // optimisation.
    auto key = controller::GetUDPHandlerKey(bench::kServer, bench::kTool);
    benchmark::DoNotOptimize(key.data());
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_UDPHandlerKey);

}  // namespace
