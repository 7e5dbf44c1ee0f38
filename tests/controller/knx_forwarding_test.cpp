#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "bridging_fixture.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/routing_header.h"
#include "controller/bridging/udp_server_component.h"
#include "http_test_peer.h"
#include "lifecyclemanager/component.h"
#include "support/log_catcher.h"
#include "udp_server/log.h"
#include "wss_client/log.h"

namespace bridging_test {
namespace {

using controller::UDPServerComponent;
using udp_server::IPAddress;
using udp_server::UDPEndpoint;

const UDPEndpoint kInterface{IPAddress::V4(10, 99, 0, 1), 13671, {}};

common::Bytes WithHPAIs(common::Bytes frame, const UDPEndpoint& control, const UDPEndpoint& data) {
  for (const auto& [offset, endpoint] : {std::pair{6, control}, std::pair{14, data}}) {
    const auto octets = endpoint.Address.To4().value();
    std::copy(octets.begin(), octets.end(), frame.begin() + offset + 2);
    frame[offset + 6] = static_cast<std::uint8_t>(endpoint.Port >> 8);
    frame[offset + 7] = static_cast<std::uint8_t>(endpoint.Port);
  }
  return frame;
}

class ForwardingTest : public BridgingTest {
 protected:
  void SetUp() override {
    BridgingTest::SetUp();
    binding_ = Connect("dev-1");
    ASSERT_TRUE(binding_);
    ASSERT_TRUE(controller_->HandleKNXDiscovery(
        binding_, DiscoveryItem(knx_fixtures::Load("search_response"))));
    server_ = Cache(binding_).begin()->second.UDPServer;
    ASSERT_TRUE(server_ && server_->IsRunning());
  }

  UDPEndpoint Server() const { return {IPAddress::V4(127, 0, 0, 1), server_->Port(), {}}; }

  std::vector<std::string> HandlerKeys() const {
    std::shared_lock lock(binding_->UDPHandlersMutex);
    std::vector<std::string> keys;
    for (const auto& [key, handler] : binding_->UDPHandlers) keys.push_back(key);
    return keys;
  }

  // A type-1 relay frame's content for the tool at origin.
  common::Bytes FromHome(const UDPEndpoint& origin, const common::Bytes& frame) const {
    const std::array<UDPEndpoint, 3> endpoints{origin, Server(), kInterface};
    common::Bytes content = controller::JoinEncodeEndpoints(endpoints).value();
    content.insert(content.end(), frame.begin(), frame.end());
    return content;
  }

  BindingPtr binding_;
  std::shared_ptr<UDPServerComponent> server_;
};

TEST_F(ForwardingTest, ConnectRequestWithOpenHPAIsReachesTheRelayAndFilesTheSource) {
  ToolSocket tool;
  const UDPEndpoint open{IPAddress::V4(0, 0, 0, 0), 0, {}};
  const common::Bytes request = WithHPAIs(knx_fixtures::Load("connect_request_tunnel"), open, open);
  ASSERT_EQ(request.size(), 26u);
  tool.SendTo(server_->Port(), request);
  ASSERT_TRUE(relay_.WaitFor([&] { return !UDPFrames().empty(); }, 5s));
  const common::Bytes content = UDPFrames().front();
  ASSERT_EQ(content.size(), 18u + 26u);
  const auto endpoints =
      controller::SplitDecodeEndpoints(common::ByteView(content).first(18)).value();
  EXPECT_EQ(endpoints, (std::vector<UDPEndpoint>{tool.Endpoint(), Server(), kInterface}));
  EXPECT_EQ(common::Bytes(content.begin() + 18, content.end()), request);
  EXPECT_EQ(HandlerKeys(),
            std::vector<std::string>{controller::GetUDPHandlerKey(Server(), tool.Endpoint())});
}

// A tool whose HPAIs name other sockets than the one it sends from: every announced socket and
// the sender get an entry, so that the home's answer to the origin the relay frame names (the
// sender) finds its way back.
TEST_F(ForwardingTest, EveryAnnouncedHPAIAndTheSenderGetAnEntry) {
  ToolSocket tool;
  const UDPEndpoint a{IPAddress::V4(127, 0, 0, 1), 50123, {}};
  const UDPEndpoint b{IPAddress::V4(127, 0, 0, 1), 50124, {}};
  tool.SendTo(server_->Port(), WithHPAIs(knx_fixtures::Load("connect_request_tunnel"), a, b));
  ASSERT_TRUE(relay_.WaitFor([&] { return UDPFrames().size() == 1; }, 5s));
  EXPECT_THAT(HandlerKeys(), testing::UnorderedElementsAre(
                                 controller::GetUDPHandlerKey(Server(), a),
                                 controller::GetUDPHandlerKey(Server(), b),
                                 controller::GetUDPHandlerKey(Server(), tool.Endpoint())));

  const common::Bytes answer = knx_fixtures::Load("connectionstate_response");
  ASSERT_TRUE(controller_->ForwardS2CKNX(binding_, FromHome(tool.Endpoint(), answer)));
  const auto got = tool.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, answer);
}

// Forwarded from the server's receive loop, a frame is only queued on the relay connection:
// the log says so instead of claiming a write that has not happened yet.
TEST_F(ForwardingTest, AFrameQueuedFromTheReceiveLoopIsNotReportedAsSent) {
  const test_support::LogCatcher logs(controller::Log());
  ToolSocket tool;
  tool.SendTo(server_->Port(), knx_fixtures::Load("tunnelling_request_from_client"));
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return logs.Text().find("UDP message queued for WSS") != std::string::npos; }, 5s));
  EXPECT_TRUE(relay_.WaitFor([&] { return UDPFrames().size() == 1; }, 5s));
  const std::string text = logs.Text();
  EXPECT_EQ(text.find("Successfully forwarded UDP message to WSS"), std::string::npos);
  EXPECT_EQ(text.find("SUCCESS"), std::string::npos) << text;
}

// The receive loop checks, before it forwards a frame at once, that the relay connection can
// take it; that check is the program's own and adds no line to those the frame's way logs, in
// which the connection is asked once whether it runs and once whether it is connected.
TEST_F(ForwardingTest, AToolFrameAsksItsConnectionOnceOnItsWayToTheRelay) {
  // Starting the relay client ends with the same two checks, made by the lifecycle manager on
  // its own thread; they are over once no component is reported starting any more.
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        return std::ranges::none_of(
            controller_->LifecycleManager().ListComponents(),
            [](const auto& entry) { return entry.second == lifecyclemanager::kStatusStarting; });
      },
      5s));
  const test_support::LogCatcher logs({&udp_server::Log(), &controller::Log(), &wss_client::Log()});
  ToolSocket tool;
  tool.SendTo(server_->Port(), knx_fixtures::Load("tunnelling_request_from_client"));
  ASSERT_TRUE(relay_.WaitFor(
      [&] { return logs.Text().find("UDP message queued for WSS") != std::string::npos; }, 5s));
  std::vector<std::string> messages;
  std::istringstream lines(logs.Text());
  for (std::string line; std::getline(lines, line);) {
    messages.push_back(json::parse(line).value("message", ""));
  }
  const auto received = std::ranges::find(
      messages, fmt::format("Received 21 bytes from {}", tool.Endpoint().String()));
  const auto queued = std::ranges::find(messages, "UDP message queued for WSS");
  ASSERT_LT(received, queued) << logs.Text();
  std::vector<std::string> checks;
  for (auto it = received; it != queued; ++it) {
    if (it->starts_with("DEBUG WSS ")) checks.push_back(it->substr(0, it->find(':')));
  }
  EXPECT_EQ(checks, (std::vector<std::string>{"DEBUG WSS IsRunning", "DEBUG WSS IsConnected"}))
      << logs.Text();
}

TEST_F(ForwardingTest, HomeFramesReachTheToolFromItsServer) {
  ToolSocket tool;
  tool.SendTo(server_->Port(), knx_fixtures::Load("tunnelling_request_from_client"));
  ASSERT_TRUE(relay_.WaitFor([&] { return !UDPFrames().empty(); }, 5s));

  // The connect response: only the data endpoint changes, to the local server.
  const common::Bytes response = knx_fixtures::Load("connect_response_tunnel");
  relay_.Send(
      wss_client::BuildFrame(wss_client::MessageTypeUDP, FromHome(tool.Endpoint(), response)));
  auto got = tool.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->FromPort, server_->Port());
  common::Bytes expected = response;
  const std::array<std::uint8_t, 6> local{127,
                                          0,
                                          0,
                                          1,
                                          static_cast<std::uint8_t>(server_->Port() >> 8),
                                          static_cast<std::uint8_t>(server_->Port())};
  std::copy(local.begin(), local.end(), expected.begin() + 10);
  EXPECT_EQ(got->Data, expected);

  // Frames without HPAIs pass byte for byte.
  for (const char* name : {"tunnelling_ack_from_server", "tunnelling_request_from_server",
                           "connect_response_error", "connectionstate_response"}) {
    const common::Bytes frame = knx_fixtures::Load(name);
    ASSERT_TRUE(controller_->ForwardS2CKNX(binding_, FromHome(tool.Endpoint(), frame))) << name;
    got = tool.Receive();
    ASSERT_TRUE(got) << name;
    EXPECT_EQ(got->Data, frame) << name;
  }
}

TEST_F(ForwardingTest, BadHomeFramesFailWithoutSending) {
  ToolSocket tool;
  tool.SendTo(server_->Port(), knx_fixtures::Load("tunnelling_request_from_client"));
  ASSERT_TRUE(relay_.WaitFor([&] { return !UDPFrames().empty(); }, 5s));
  tool.SetTimeout(300ms);

  auto status = controller_->ForwardS2CKNX(binding_, common::Bytes(17, 0));
  ASSERT_FALSE(status);
  EXPECT_TRUE(common::Is(status.error(), controller::ErrInvalid));
  EXPECT_THAT(status.error().Message(),
              testing::StartsWith("message too short to contain required header"));

  const UDPEndpoint stranger{IPAddress::V4(127, 0, 0, 1), 9, {}};
  status = controller_->ForwardS2CKNX(
      binding_, FromHome(stranger, knx_fixtures::Load("tunnelling_ack_from_server")));
  ASSERT_FALSE(status);
  EXPECT_TRUE(common::Is(status.error(), controller::ErrNotFound));
  EXPECT_THAT(status.error().Message(), testing::StartsWith("UDP handler for key 127.0.0.1:"));

  status = controller_->ForwardS2CKNX(
      binding_, FromHome(tool.Endpoint(), knx_fixtures::Load("search_response")));
  ASSERT_FALSE(status);
  EXPECT_TRUE(common::Is(status.error(), controller::ErrInvalid));
  EXPECT_FALSE(tool.Receive());
}

TEST_F(ForwardingTest, RandomDatagramsCrashNothing) {
  ToolSocket tool;
  knx_fixtures::Mutator mutator(7);
  std::mt19937 rng(11);
  for (int i = 0; i < 3000; ++i) {
    const auto& names = knx_fixtures::Names();
    tool.SendTo(server_->Port(), mutator.Mutate(knx_fixtures::Load(names[rng() % names.size()])));
    if (i % 7 == 0) {
      (void)controller_->ForwardS2CKNX(
          binding_, FromHome(tool.Endpoint(),
                             mutator.Mutate(knx_fixtures::Load(names[rng() % names.size()]))));
    }
  }
  EXPECT_TRUE(server_->IsRunning());
  // While the flood is still being worked off, a full buffer may drop the clean request, as
  // UDP does; a tool sends again, and one of its requests gets through.
  ToolSocket clean;
  const std::string key = controller::GetUDPHandlerKey(Server(), clean.Endpoint());
  const auto filed = [&] {
    const auto keys = HandlerKeys();
    return std::find(keys.begin(), keys.end(), key) != keys.end();
  };
  for (int attempt = 0; attempt < 20 && !filed(); ++attempt) {
    clean.SendTo(server_->Port(), knx_fixtures::Load("tunnelling_request_from_client"));
    (void)relay_.WaitFor(filed, 1s);
  }
  ASSERT_TRUE(filed());
  const common::Bytes ack = knx_fixtures::Load("tunnelling_ack_from_server");
  ASSERT_TRUE(controller_->ForwardS2CKNX(binding_, FromHome(clean.Endpoint(), ack)));
  clean.SetTimeout(10s);
  const auto got = clean.Receive();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Data, ack);
}

}  // namespace
}  // namespace bridging_test
