// What a binding owns ends with it, and no path of the controller waits on another while holding
// a lock: each race is forced through the controller's pause seams.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <mutex>

#include "bridging_fixture.h"
#include "common/latch.h"
#include "controller/base/errors.h"
#include "controller/bridging/knx_discovery_server_component.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/udp_handler_table.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/wss_client_component.h"
#include "http_test_peer.h"
#include "support/eventually.h"
#include "wss_client/client.h"

namespace bridging_test {
namespace {

using controller::UDPServerComponent;

// Any call that takes longer than this is taken for a freeze.
constexpr auto kWatchdog = 5s;

// Named points of the controller's paths: each records that it was reached and, when told to,
// holds the thread there until released. Each point holds only the first thread that reaches it.
class Seams {
 public:
  void Hold(const std::string& point) { points_[point].hold = true; }
  std::function<void(std::string_view)> Hook() {
    return [this](std::string_view name) {
      const auto it = points_.find(std::string(name));
      if (it == points_.end()) return;
      Point& point = it->second;
      bool first = false;
      {
        std::lock_guard guard(mu_);
        first = !point.passed;
        point.passed = true;
      }
      if (!first) return;
      point.reached.Open();
      if (point.hold) point.release.Wait();
    };
  }
  bool WaitReached(const std::string& point) {
    return points_.at(point).reached.WaitFor(kWatchdog);
  }
  void Release(const std::string& point) { points_.at(point).release.Open(); }
  // Every point the test names is watched before the controller runs: the map is not changed
  // while it does.
  void Watch(const std::string& point) { points_[point]; }
  void ReleaseAll() {
    for (auto& [name, point] : points_) point.release.Open();
  }

 private:
  struct Point {
    bool hold = false;
    bool passed = false;
    common::Latch reached;
    common::Latch release;
  };
  std::mutex mu_;
  std::map<std::string, Point> points_;
};

// A call on a thread of its own. Leaving the test early (a failed assertion) releases every
// seam first, so that the wait for the call cannot hang on a held thread.
template <typename T>
class Background {
 public:
  template <typename F>
  Background(Seams& seams, F call) : seams_(seams), future_(std::async(std::launch::async, call)) {}
  ~Background() {
    seams_.ReleaseAll();
    if (future_.valid()) future_.wait();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool Finishes() { return future_.wait_for(kWatchdog) == std::future_status::ready; }
  T Get() { return future_.get(); }

 private:
  Seams& seams_;
  std::future<T> future_;
};

class BindingOwnershipTest : public BridgingTest {
 protected:
  void SetUp() override {
    BridgingTest::SetUp();
    controller_->SetPauseSeam(seams_.Hook());
  }
  void TearDown() override {
    seams_.ReleaseAll();
    BridgingTest::TearDown();
  }

  std::shared_ptr<UDPServerComponent> ServerComponent(const std::string& id) {
    return std::dynamic_pointer_cast<UDPServerComponent>(
        controller_->LifecycleManager().GetComponent(id));
  }

  Seams seams_;
};

// A report whose server is still starting when the user disconnects: the disconnect waits for
// it, and the server that the report made is stopped, not left running for nobody.
TEST_F(BindingOwnershipTest, ServerStartedDuringADisconnectIsStoppedWithTheBinding) {
  seams_.Hold("discovery.publishing");
  seams_.Watch("disconnect.closing");
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);

  Background<common::Status> report(seams_, [&] {
    return controller_->HandleKNXDiscovery(binding,
                                           DiscoveryItem(knx_fixtures::Load("search_response")));
  });
  ASSERT_TRUE(seams_.WaitReached("discovery.publishing"));
  const auto started = UDPServerComponents();
  ASSERT_EQ(started.size(), 1u);
  const auto server = ServerComponent(started[0]);
  ASSERT_TRUE(server && server->IsRunning());

  Background<common::Status> disconnect(
      seams_, [&] { return controller_->DisconnectFromRelay(binding->ID); });
  ASSERT_TRUE(seams_.WaitReached("disconnect.closing"));
  seams_.Release("discovery.publishing");
  ASSERT_TRUE(report.Finishes());
  EXPECT_TRUE(report.Get());
  ASSERT_TRUE(disconnect.Finishes());
  EXPECT_TRUE(disconnect.Get());

  EXPECT_FALSE(server->IsRunning());
  EXPECT_TRUE(UDPServerComponents().empty());
  EXPECT_TRUE(Cache(binding).empty());
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
}

// A disconnect between the binding's insertion and its client's start: the connect fails and
// leaves no client running or registered.
TEST_F(BindingOwnershipTest, DisconnectBeforeTheClientStartsLeavesNoClient) {
  seams_.Hold("connect.inserted");
  const std::string url = "http://127.0.0.1:" + std::to_string(relay_.Port());
  Background<common::Status> connect(
      seams_, [&] { return controller_->ConnectToRelay(MakeToken(url, "dev-1"), false); });
  ASSERT_TRUE(seams_.WaitReached("connect.inserted"));
  const json list = controller_->ListActiveBindings();
  ASSERT_EQ(list.size(), 1u);
  const std::string clientID = list[0]["wss_client"];
  const auto component = std::dynamic_pointer_cast<controller::WSSClientComponent>(
      controller_->LifecycleManager().GetComponent(clientID));
  ASSERT_TRUE(component) << "the client is registered before its binding is visible";

  Background<common::Status> disconnect(
      seams_, [&] { return controller_->DisconnectFromRelay(list[0]["id"].get<std::string>()); });
  ASSERT_TRUE(disconnect.Finishes());
  EXPECT_TRUE(disconnect.Get());
  seams_.Release("connect.inserted");
  ASSERT_TRUE(connect.Finishes());
  const auto connected = connect.Get();
  ASSERT_FALSE(connected);
  EXPECT_THAT(connected.error().Message(), testing::StartsWith("start WSS client component: "));

  EXPECT_TRUE(controller_->LifecycleManager().ListComponents().empty());
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
  const auto client = component->GetClient();
  EXPECT_TRUE(!client || !client->IsRunning());
  EXPECT_TRUE(relay_.Upgrades().empty());
}

// While a clean-up stops a stale server, reports, the tool's frames and a disconnect of the same
// binding all go on; before, the clean-up held the cache lock across the stop, which waits for
// the I/O thread, and the three waited on each other for ever.
TEST_F(BindingOwnershipTest, CleanupStoppingAServerFreezesNothing) {
  seams_.Hold("cleanup.stopping");
  seams_.Watch("disconnect.closing");
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  ASSERT_TRUE(controller_->HandleKNXDiscovery(
      binding, DiscoveryItem(knx_fixtures::Load("search_response"), 1)));
  const auto stale = Cache(binding).begin()->second.UDPServer;
  ASSERT_TRUE(stale);
  {
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    binding->DiscoveryCache.begin()->second.Timestamp = "2001-01-01T00:00:00Z";
  }

  Background<void> cleanup(seams_, [&] { controller_->cleanupStaleDiscoveryCache(); });
  ASSERT_TRUE(seams_.WaitReached("cleanup.stopping"));

  Background<bool> reports(seams_, [&] {
    return controller_->ListActiveBindings().size() == 1 &&
           controller_->GetBindingDetails(binding->ID).has_value();
  });
  ASSERT_TRUE(reports.Finishes());
  EXPECT_TRUE(reports.Get());

  Background<common::Status> disconnect(
      seams_, [&] { return controller_->DisconnectFromRelay(binding->ID); });
  ASSERT_TRUE(seams_.WaitReached("disconnect.closing"));
  // The server being stopped still serves: its frame reaches the relay through the I/O thread.
  ToolSocket tool;
  const common::Bytes request = knx_fixtures::Load("connect_request_tunnel");
  tool.SendTo(stale->Port(), request);
  EXPECT_TRUE(relay_.WaitFor([&] { return !UDPFrames().empty(); }, kWatchdog));

  seams_.Release("cleanup.stopping");
  ASSERT_TRUE(cleanup.Finishes());
  ASSERT_TRUE(disconnect.Finishes());
  EXPECT_TRUE(disconnect.Get());
  EXPECT_FALSE(stale->IsRunning());
  EXPECT_TRUE(UDPServerComponents().empty());
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
}

// A binding whose client is gone from the lifecycle manager gets an error, not a hidden client
// that nothing would ever stop.
TEST_F(BindingOwnershipTest, BindingWithoutItsClientGetsNoTemporaryOne) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  const std::string clientID = controller_->ListActiveBindings()[0]["wss_client"];
  ASSERT_TRUE(controller_->LifecycleManager().UnregisterComponent(clientID));

  const auto client = controller_->getWSSClientForBinding(binding->ID);
  ASSERT_FALSE(client) << "a temporary client was made";
  EXPECT_TRUE(common::Is(client.error(), controller::ErrDisconnected));
  EXPECT_TRUE(controller_->LifecycleManager().ListComponents().empty());
  // The client that the test took away from the manager is the test's to stop.
  EXPECT_TRUE(binding->WSSClient->Stop());
}

// A tool that answers at ever new endpoints cannot grow its binding's handler table without
// limit; the least recently used entry goes first, and idle entries go at the clean-up.
TEST(UDPHandlerTableTest, TableIsBoundedAndDropsTheLeastRecentlyUsed) {
  using controller::kMaxUDPHandlersPerBinding;
  controller::UDPtoWSSBinding binding;
  const auto handler = std::make_shared<controller::KNXUDPtoWSSHandler>(
      std::weak_ptr<controller::RemoteController>{}, std::weak_ptr<controller::UDPtoWSSBinding>{});
  const auto key = [](std::size_t i) { return "127.0.0.1:3671-127.0.0.1:" + std::to_string(i); };

  for (std::size_t i = 0; i < kMaxUDPHandlersPerBinding; ++i) {
    controller::RegisterUDPHandler(binding, {key(i)}, handler);
  }
  // The first entry is used again, so the second is now the least recently used.
  ASSERT_EQ(controller::FindUDPHandler(binding, key(0)), handler);
  controller::RegisterUDPHandler(binding, {key(1000), key(1001)}, handler);

  EXPECT_EQ(binding.UDPHandlers.size(), kMaxUDPHandlersPerBinding);
  EXPECT_TRUE(binding.UDPHandlers.contains(key(0)));
  EXPECT_FALSE(binding.UDPHandlers.contains(key(1)));
  EXPECT_FALSE(binding.UDPHandlers.contains(key(2)));
  EXPECT_TRUE(binding.UDPHandlers.contains(key(1001)));
  EXPECT_EQ(controller::FindUDPHandler(binding, key(1)), nullptr);

  // The endpoints one frame named share their clock: a heartbeat on one keeps the other.
  EXPECT_EQ(binding.UDPHandlers.at(key(1000)).LastUsed, binding.UDPHandlers.at(key(1001)).LastUsed);
  controller::RegisterUDPHandler(binding, {key(1001), key(1002)}, handler);
  EXPECT_EQ(binding.UDPHandlers.at(key(1002)).LastUsed, binding.UDPHandlers.at(key(1000)).LastUsed);
  EXPECT_NE(binding.UDPHandlers.at(key(0)).LastUsed, binding.UDPHandlers.at(key(1000)).LastUsed);

  EXPECT_EQ(controller::DropIdleUDPHandlers(binding), 0u);
  EXPECT_EQ(controller::DropIdleUDPHandlers(binding, -1ns), kMaxUDPHandlersPerBinding);
  EXPECT_TRUE(binding.UDPHandlers.empty());
}

// Ending the program while a report is being set up: Stop closes the binding first and waits
// for the report, so the server it made is stopped with everything else.
TEST_F(BindingOwnershipTest, StopDuringADiscoveryLeavesNoServerRunning) {
  seams_.Hold("discovery.publishing");
  seams_.Watch("disconnect.closing");
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  Background<common::Status> report(seams_, [&] {
    return controller_->HandleKNXDiscovery(binding,
                                           DiscoveryItem(knx_fixtures::Load("search_response")));
  });
  ASSERT_TRUE(seams_.WaitReached("discovery.publishing"));
  const auto server = ServerComponent(UDPServerComponents().at(0));
  ASSERT_TRUE(server && server->IsRunning());

  Background<common::Status> stop(seams_, [&] { return controller_->Stop(); });
  ASSERT_TRUE(seams_.WaitReached("disconnect.closing"));
  seams_.Release("discovery.publishing");
  ASSERT_TRUE(report.Finishes());
  ASSERT_TRUE(stop.Finishes());
  EXPECT_TRUE(stop.Get());
  EXPECT_FALSE(server->IsRunning());
}

// Ending the program while a connect is under way: the connect fails and leaves no relay client
// running, whichever of the two steps comes first.
TEST_F(BindingOwnershipTest, StopDuringAConnectLeavesNoClientRunning) {
  seams_.Hold("connect.inserted");
  const std::string url = "http://127.0.0.1:" + std::to_string(relay_.Port());
  Background<common::Status> connect(
      seams_, [&] { return controller_->ConnectToRelay(MakeToken(url, "dev-1"), false); });
  ASSERT_TRUE(seams_.WaitReached("connect.inserted"));
  const std::string clientID = controller_->ListActiveBindings().at(0)["wss_client"];
  const auto component = std::dynamic_pointer_cast<controller::WSSClientComponent>(
      controller_->LifecycleManager().GetComponent(clientID));
  ASSERT_TRUE(component);

  Background<common::Status> stop(seams_, [&] { return controller_->Stop(); });
  ASSERT_TRUE(stop.Finishes());
  seams_.Release("connect.inserted");
  ASSERT_TRUE(connect.Finishes());
  const auto connected = connect.Get();
  ASSERT_FALSE(connected);
  EXPECT_EQ(connected.error().Message(), "connect to relay: controller is stopping");
  // The start runs on the manager's start thread; a stop it overtook stops it when it returns.
  const auto client = component->GetClient();
  EXPECT_TRUE(test_support::Eventually([&] { return !client || !client->IsRunning(); }));
  // And nothing connects after the stop.
  const auto late = controller_->ConnectToRelay(MakeToken(url, "dev-2"), false);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "connect to relay: controller is stopping");
}

// The responder and the local API are started outside the lifecycle manager, so its StopAll
// never stopped them: the program stayed holding 3671 and 8589.
TEST_F(BindingOwnershipTest, StopEndsTheResponderAndTheLocalAPI) {
  const int apiPort = tovra_test::FreePort();
  const auto remote =
      controller::RemoteController::New("ws://127.0.0.1:1", "1.2", {}, apiPort, true);
  remote->SetKNXDiscoveryPort(static_cast<std::uint16_t>(tovra_test::FreePort()));
  ASSERT_TRUE(remote->Start());
  ASSERT_TRUE(remote->InitInstance("").value_or(false));
  ASSERT_TRUE(remote->IsAPIRunning());
  ASSERT_TRUE(remote->KNXDiscoveryServer()->IsRunning());

  ASSERT_TRUE(remote->Stop());
  EXPECT_FALSE(remote->IsAPIRunning());
  EXPECT_FALSE(remote->KNXDiscoveryServer()->IsRunning());
  boost::asio::io_context io;
  boost::system::error_code ec;
  boost::asio::ip::tcp::acceptor api(io);
  api.open(boost::asio::ip::tcp::v4());
  api.bind({boost::asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(apiPort)}, ec);
  EXPECT_FALSE(ec) << "the API port is free again: " << ec.message();
}

}  // namespace
}  // namespace bridging_test
