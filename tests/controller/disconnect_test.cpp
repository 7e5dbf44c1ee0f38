#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "bridging_fixture.h"
#include "common/latch.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/default_wss_message_handler.h"
#include "support/eventually.h"
#include "support/log_catcher.h"

namespace bridging_test {
namespace {

using controller::RemoteController;

struct DisconnectCase {
  const char* name;
  common::Status (RemoteController::*disconnect)(const std::string&);
};

class DisconnectTest : public BridgingTest, public testing::WithParamInterface<DisconnectCase> {
 protected:
  // A binding with one discovered interface and so one local server, before any tool traffic.
  std::pair<BindingPtr, std::shared_ptr<controller::UDPServerComponent>> WithServer(
      const std::string& device, std::uint8_t serial) {
    const BindingPtr binding = Connect(device);
    EXPECT_TRUE(binding);
    if (!binding) return {};
    EXPECT_TRUE(controller_->HandleKNXDiscovery(
        binding, DiscoveryItem(SearchResponse("Home " + device, serial))));
    const auto cache = Cache(binding);
    EXPECT_EQ(cache.size(), 1u);
    if (cache.empty()) return {binding, nullptr};
    return {binding, cache.begin()->second.UDPServer};
  }
};

// Neither home has carried tool traffic, so no handler table names the other's servers.
TEST_P(DisconnectTest, OneOfTwoHomesStopsOnlyItsOwnServers) {
  const auto [gone, goneServer] = WithServer("dev-1", 0x01);
  const auto [kept, keptServer] = WithServer("dev-2", 0x02);
  ASSERT_TRUE(goneServer && keptServer);
  ASSERT_TRUE(goneServer->IsRunning() && keptServer->IsRunning());

  ASSERT_TRUE(((*controller_).*GetParam().disconnect)(gone->ID));
  EXPECT_FALSE(goneServer->IsRunning());
  EXPECT_TRUE(keptServer->IsRunning());
  EXPECT_THAT(UDPServerComponents(), testing::ElementsAre(keptServer->ID()));
  EXPECT_EQ(Cache(kept).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ByUserAndByRelay, DisconnectTest,
    testing::Values(DisconnectCase{"User", &RemoteController::DisconnectFromRelay},
                    DisconnectCase{"Relay", &RemoteController::terminalDisconnectFromRelay}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(BridgingTest, UserAndRelayDisconnectingAtOnceLeaveNothingBehind) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Home"))));
  const auto server = Cache(binding).begin()->second.UDPServer;
  const std::string id = binding->ID;
  auto user = std::async(std::launch::async, [&] { return controller_->DisconnectFromRelay(id); });
  auto relay =
      std::async(std::launch::async, [&] { return controller_->terminalDisconnectFromRelay(id); });
  const auto byUser = user.get();
  const auto byRelay = relay.get();
  EXPECT_TRUE(byUser || byRelay);
  EXPECT_FALSE(server->IsRunning());
  EXPECT_TRUE(UDPServerComponents().empty());
  // Either the user's disconnect came last and removed it, or the relay's kept it for a look.
  const json list = controller_->ListActiveBindings();
  if (!list.empty()) {
    EXPECT_EQ(list[0]["disconnect_reason"], "peer");
  }
  EXPECT_LE(DisconnectNotifications(), 1u);
}

// A hostile relay that repeats its disconnect frame cannot queue a pool task, and a turn at the
// controller's exclusive lock, per frame: one waits or runs per binding, the rest are ignored.
TEST_F(BridgingTest, ARelayFloodingDisconnectsQueuesOneAtATime) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  struct Held {
    common::Latch release;
    std::atomic<int> entered{0};
  };
  const auto held = std::make_shared<Held>();
  controller_->SetPauseSeam([held](std::string_view point) {
    if (point != "disconnect.terminal") return;
    ++held->entered;
    held->release.Wait();
  });
  const struct Release {
    Held& held;
    ~Release() { held.release.Open(); }
  } releaseOnExit{*held};
  const test_support::LogCatcher logs(controller::Log());
  controller::DefaultWSSMessageHandler handler(controller_, binding->ID);
  const wss_client::TypedMessage disconnect{wss_client::MessageTypeDisconnect,
                                            common::Bytes{'b', 'y', 'e'}};
  constexpr int kFrames = 50;
  for (int i = 0; i < kFrames; ++i) handler.OnTypedMessage(disconnect);
  EXPECT_EQ(logs.Occurrences("Ignoring disconnect notification for binding " + binding->ID +
                             ": one is already being processed"),
            kFrames - 1u);

  held->release.Open();
  ASSERT_TRUE(test_support::Eventually([&] {
    return logs.Occurrences("Successfully completed terminal disconnect for binding " +
                            binding->ID) == 1;
  }));
  EXPECT_EQ(held->entered, 1);
  // Once it has ended, the next one is taken again.
  handler.OnTypedMessage(disconnect);
  ASSERT_TRUE(test_support::Eventually([&] { return held->entered == 2; }));
}

}  // namespace
}  // namespace bridging_test
