#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "bridging_fixture.h"
#include "controller/bridging/udp_server_component.h"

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

}  // namespace
}  // namespace bridging_test
