// The controller's per-datagram and per-discovery-item work, with a binding connected to a real
// WebSocket relay on 127.0.0.1.

#include <benchmark/benchmark.h>

#include <boost/asio/post.hpp>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/io_runtime.h"
#include "common/latch.h"
#include "controller/base/binding.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/knx_discovery_item.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/udp_server_component.h"
#include "glog/line_pipeline.h"
#include "glog/tracker.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "micro/alloc_counter.h"
#include "micro/dev_null.h"
#include "micro/fixtures.h"
#include "support/test_relay.h"

namespace {

using namespace std::chrono_literals;

common::Bytes DiscoveryItem() {
  const common::Bytes& response = bench::Fixture("search_response");
  const nlohmann::json item = {
      {"deviceName", "Tovra Test Interface"},   {"address", "10.99.0.1:13671"},
      {"timestamp", "2026-01-01T12:00:00Z"},    {"dataSize", response.size()},
      {"data", common::Base64Encode(response)}, {"intervalSeconds", 10}};
  const std::string text = item.dump();
  return {text.begin(), text.end()};
}

std::string Token(const std::string& relay) {
  const auto segment = [](const nlohmann::json& v) {
    return common::Base64URLEncodeRaw(common::AsBytes(v.dump()));
  };
  const nlohmann::json claims = {{"iat", 1000},
                                 {"exp", 4102444800},
                                 {"role", "integrator"},
                                 {"device",
                                  {{"DeviceUUID", "bench-device"},
                                   {"KNXRemoteAccessVersion", "1.2"},
                                   {"KNXRemoteAccessProtocolVersion", 1}}},
                                 {"relay", {{"API", relay}, {"Country", "de"}}}};
  return segment({{"alg", "none"}, {"typ", "JWT"}}) + "." + segment(claims) + ".";
}

// A controller with one connected binding that knows one remote interface, and the handler of
// that interface's local server. Made once; the benchmarks below share it.
struct Bridge {
  test_support::TestRelay relay;
  controller::ControllerPtr controller;
  controller::BindingPtr binding;
  std::shared_ptr<controller::KNXUDPtoWSSHandler> handler;
  std::string error;

  Bridge() {
    glog::Tracker::Instance().UpdateOutput(glog::Batched(std::make_shared<bench::DevNull>()));
    controller = controller::RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true);
    if (auto ok = controller->ConnectToRelay(Token(relay.URL()), false); !ok) {
      error = ok.error().Message();
      return;
    }
    relay.WaitFor(
        [&] {
          for (const auto& b : controller->ListActiveBindings()) {
            if (b["connection_state"] == "connected") {
              binding = controller->GetBindingByID(b["id"].get<std::string>()).value_or(nullptr);
            }
          }
          return binding != nullptr;
        },
        10s);
    if (!binding) {
      error = "the binding did not connect";
      return;
    }
    if (auto ok = controller->HandleKNXDiscovery(binding, DiscoveryItem()); !ok) {
      error = ok.error().Message();
      return;
    }
    std::shared_lock lock(binding->DiscoveryCacheMutex);
    if (binding->DiscoveryCache.size() != 1) {
      error = "no local server";
      return;
    }
    const auto server = binding->DiscoveryCache.begin()->second.UDPServer;
    handler = std::make_shared<controller::KNXUDPtoWSSHandler>(controller, binding);
    handler->SetUDPServer(server);
  }
  ~Bridge() { controller->Stop(); }
};

Bridge& TheBridge() {
  static Bridge* bridge = new Bridge();  // lives until exit, with the shared runtime's threads
  return *bridge;
}

void BM_DiscoveryItemParse(benchmark::State& state) {
  const common::Bytes content = DiscoveryItem();
  const auto local = udp_server::IPAddress::V4(127, 0, 0, 1);
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto item = controller::ParseKNXDiscoveryMessage(content);
    auto data = common::Base64Decode(item->Data);
    auto response = knx_discovery::discovery::ParseDiscoveryResponse(*data);
    auto named = knx_discovery::discovery::ModifyFriendlyName(
        response->Raw, "QX " + response->DeviceInfo.FriendlyName);
    auto rewritten = knx_discovery::discovery::ModifyIPAndPort(*named, local, 23456);
    benchmark::DoNotOptimize(rewritten);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_DiscoveryItemParse);

// The everyday case: the home reports an interface that already has its local server.
void BM_DiscoveryItemRefresh(benchmark::State& state) {
  Bridge& bridge = TheBridge();
  if (!bridge.error.empty()) {
    state.SkipWithError(bridge.error.c_str());
    return;
  }
  const common::Bytes content = DiscoveryItem();
  bench::AllocationScope allocations;
  for (auto _ : state) {
    auto handled = bridge.controller->HandleKNXDiscovery(bridge.binding, content);
    benchmark::DoNotOptimize(handled);
  }
  allocations.Report(state, state.iterations());
}
BENCHMARK(BM_DiscoveryItemRefresh);

// A tool's tunnelling request from the local server's receive loop to the relay connection's
// write queue: the handler's own work with its log lines handed to the writer, on the I/O thread
// as the receive loop does it. One iteration is a batch; the relay's reading of it is waited for
// outside the timing, but its allocations (and the socket writes') count.
void BM_DatagramToRelay(benchmark::State& state) {
  Bridge& bridge = TheBridge();
  if (!bridge.error.empty()) {
    state.SkipWithError(bridge.error.c_str());
    return;
  }
  const auto batch = state.range(0);
  const common::Bytes& frame = bench::Fixture("tunnelling_request_from_client");
  std::size_t expected = bridge.relay.FrameCount();
  bench::AllocationScope allocations;
  for (auto _ : state) {
    bool taken = true;
    common::Latch handled;
    boost::asio::post(common::IoRuntime::Shared().Context(), [&] {
      for (std::int64_t i = 0; i < batch && taken; ++i) {
        taken = bridge.handler->HandleOnReceive(bench::kTool, frame, {});
      }
      handled.Open();
    });
    handled.Wait();
    if (!taken) {
      state.SkipWithError("the relay client could not take the frame at once");
      return;
    }
    expected += static_cast<std::size_t>(batch);
    state.PauseTiming();
    const bool received =
        bridge.relay.WaitFor([&] { return bridge.relay.FrameCount() >= expected; }, 30s);
    state.ResumeTiming();
    if (!received) {
      state.SkipWithError("the relay did not receive every frame");
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
  allocations.Report(state, state.iterations() * batch);
}
// A batch stays below the relay client's limit of unwritten frames, which the I/O thread cannot
// write out while the batch runs on it.
BENCHMARK(BM_DatagramToRelay)
    ->Arg(1000)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
