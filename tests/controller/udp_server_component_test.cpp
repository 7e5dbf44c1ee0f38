/*
 * Runs UDPServerComponent against real loopback sockets to check its start and stop order, its
 * send path and its port helpers. The fixture routes the controller logger into a LineCapture so
 * tests can assert on exact log text, and it discards the UDP server's own logger. Peer stands in
 * for the remote tool: it sends datagrams to the component and waits, with a time limit, for
 * replies. PortIsFree then proves that a stopped or destroyed component gave its port back, by
 * binding that port itself.
 */
#include "controller/bridging/udp_server_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "glog/writer.h"
#include "lifecyclemanager/lifecycle_manager.h"
#include "support/eventually.h"
#include "udp_server/log.h"

namespace controller {
namespace {

namespace ip = boost::asio::ip;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;
using udp_server::IPAddress;
using udp_server::UDPEndpoint;

const IPAddress kLoopback = IPAddress::V4(127, 0, 0, 1);

// Gathers all logger output into one string under a mutex, because the server thread writes lines
// while the test thread reads them.
class LineCapture : public glog::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Counts hits, overlapping ones included, because each search restarts one character past the
  // last hit: "aa" in "aaa" gives 2. It scans a copy taken through Text, so the lock is not held
  // during the loop.
  int Count(std::string_view needle) const {
    const std::string text = Text();
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

using test_support::Eventually;

// A UDP socket on 127.0.0.1, the engineering tool's side.
class Peer {
 public:
  // Binding port 0 makes the OS pick a free port; Port reads that port back from the socket, so
  // several Peers never clash.
  Peer() : socket_(io_, ip::udp::endpoint(ip::address_v4::loopback(), 0)) {}
  std::uint16_t Port() const { return socket_.local_endpoint().port(); }
  // The endpoint a component must send to in order to reach this peer; the last member is left
  // value-initialised.
  UDPEndpoint Endpoint() const { return {kLoopback, Port(), {}}; }
  void Send(std::uint16_t port, const common::Bytes& data) {
    socket_.send_to(boost::asio::buffer(data), ip::udp::endpoint(ip::address_v4::loopback(), port));
  }
  // Waits at most 2000 ms in poll, so a missing reply fails the test instead of hanging it; a
  // timeout or poll error gives nullopt. The 2048-byte buffer is cut down to the received length.
  // The sender's port is returned so tests can check which socket replied.
  std::optional<std::pair<common::Bytes, std::uint16_t>> Receive() {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, 2000) != 1) return std::nullopt;
    common::Bytes buffer(2048);
    ip::udp::endpoint from;
    buffer.resize(socket_.receive_from(boost::asio::buffer(buffer), from));
    return std::make_pair(buffer, from.port());
  }

 private:
  boost::asio::io_context io_;
  ip::udp::socket socket_;
};

// Reports whether a fresh socket can bind the port on loopback right now. The error_code overload
// turns a bind failure into false instead of an exception.
bool PortIsFree(std::uint16_t port) {
  boost::asio::io_context io;
  ip::udp::socket probe(io, ip::udp::v4());
  boost::system::error_code ec;
  probe.bind({ip::address_v4::loopback(), port}, ec);
  return !ec;
}

class UDPServerComponentTest : public testing::Test {
 protected:
  // Only component-level lines reach lines_, because the udp_server logger is discarded. TearDown
  // points both loggers back at stdout, so later tests do not keep writing into this fixture's
  // capture.
  void SetUp() override {
    Log().SetOutput(lines_);
    udp_server::Log().SetOutput(glog::DiscardWriter());
  }
  void TearDown() override {
    Log().SetOutput(glog::StdoutWriter());
    udp_server::Log().SetOutput(glog::StdoutWriter());
  }

  // Builds a component on loopback; port 0 leaves the choice of port to the server, and an empty
  // name gets a generated one ("UDPServer-0" in the first test). A failed creation is reported
  // through EXPECT_TRUE before the result is dereferenced.
  std::shared_ptr<UDPServerComponent> New(int port = 0, std::string name = "",
                                          std::shared_ptr<udp_server::Handler> handler = nullptr) {
    auto component = UDPServerComponent::NewUDPServerComponent(port, kLoopback, "",
                                                               std::move(handler), std::move(name));
    EXPECT_TRUE(component.has_value());
    return *component;
  }

  std::shared_ptr<LineCapture> lines_ = std::make_shared<LineCapture>();
};

// Start must return only after the socket is bound, because IsRunning and a nonzero Port are
// checked with no waiting. The three bytes come back unchanged, so a component built without a
// handler answers each datagram with its own payload.
TEST_F(UDPServerComponentTest, StartServesOnItsOwnThreadAndStopWaitsForIt) {
  auto component = New();
  EXPECT_EQ(component->Name(), "UDPServer-0");
  EXPECT_EQ(component->ID(), component->Server()->ID());
  ASSERT_TRUE(component->Start().has_value());
  // Start returns once the socket is bound, so the lifecycle manager sees it running.
  ASSERT_TRUE(component->IsRunning());
  EXPECT_NE(component->Port(), 0);

  Peer tool;
  tool.Send(component->Port(), {1, 2, 3});
  EXPECT_EQ(tool.Receive()->first, (common::Bytes{1, 2, 3}));
  // The write timestamp can be recorded after the reply has already reached the peer, so it is
  // polled; the read timestamp must already exist because the read came first.
  EXPECT_TRUE(Eventually([&] { return component->GetLastWriteAt().has_value(); }));
  EXPECT_TRUE(component->GetLastReadAt().has_value());

  ASSERT_TRUE(component->Stop().has_value());
  EXPECT_FALSE(component->IsRunning());
  // Stop returned after the start thread ended, so its last line is already written.
  EXPECT_THAT(lines_->Text(), HasSubstr(fmt::format("UDP server UDPServer-0 ({}) exited normally",
                                                    component->ID())));
  // Captured lines are JSON objects, so the level shows up as a quoted field.
  EXPECT_THAT(lines_->Text(), HasSubstr("\"level\":\"info\""));
  EXPECT_TRUE(PortIsFree(component->Port()));
}

// After Stop, the first Start fails with ErrGenericError and the restart message. The next Start
// is accepted, but its server ends by itself: a second "exited normally" line appears, IsRunning
// is false, and the port is free again.
TEST_F(UDPServerComponentTest, FirstStartAfterStopIsRefusedTheNextEndsAtOnce) {
  auto component = New(0, "UDP-Server-QX KNX IP Router-Binding-b1");
  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return component->IsRunning(); }));
  ASSERT_TRUE(component->Stop().has_value());

  const auto refused = component->Start();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(),
            "cannot restart a stopped UDPServerComponent; create a new one: generic error");
  EXPECT_TRUE(common::Is(refused.error(), ErrGenericError));

  ASSERT_TRUE(component->Start().has_value());
  // Two lines, one from the stopped run and one from the accepted Start, show that the second
  // thread ended without any Stop call.
  EXPECT_TRUE(Eventually([&] { return lines_->Count("exited normally") == 2; }));
  EXPECT_FALSE(component->IsRunning());
  EXPECT_TRUE(PortIsFree(component->Port()));
}

// Stop may come while Start is still under way (the lifecycle manager allows it); whatever the
// interleaving, the component must end up stopped with nothing left serving.
TEST_F(UDPServerComponentTest, StopConcurrentWithStartEndsStopped) {
  // Forty rounds vary how the two threads interleave. Each round needs a fresh component, because
  // a stopped one cannot be restarted.
  for (int i = 0; i < 40; ++i) {
    auto component = New();
    std::thread starter([&] { (void)component->Start(); });
    std::thread stopper([&] { (void)component->Stop(); });
    starter.join();
    stopper.join();
    EXPECT_FALSE(component->IsRunning()) << "round " << i;
    // Port stays 0 when Stop won before the socket was bound, and probing port 0 would prove
    // nothing.
    if (component->Port() != 0) {
      EXPECT_TRUE(PortIsFree(component->Port())) << "round " << i;
    }
  }
}

// Stop before any Start returns the server's "not running" error, wrapped with the component ID.
TEST_F(UDPServerComponentTest, StopWithoutStartFails) {
  auto component = New();
  const auto stopped = component->Stop();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(),
            fmt::format("stopping UDP server {}: UDP server: not running", component->ID()));
}

// holder keeps the port bound, so the server's listen fails. Start still reports success; the
// failure only appears as an "exited with error" line carrying an error field that begins "listen
// on UDP: ", and IsRunning turns false.
TEST_F(UDPServerComponentTest, BindFailureShowsOnlyInTheLog) {
  Peer holder;
  auto component = New(holder.Port(), "taken");
  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return lines_->Count("exited with error") == 1; }));
  EXPECT_THAT(lines_->Text(),
              HasSubstr(fmt::format("UDP server taken ({}) exited with error", component->ID())));
  EXPECT_THAT(lines_->Text(), HasSubstr("\"error\":\"listen on UDP: "));
  EXPECT_FALSE(component->IsRunning());
}

// Before Start, SendTo fails, and its error carries the ErrAlreadyStarted identity. After Start,
// the datagram arrives from the component's own port. Sending to ::1 from the IPv4 loopback socket
// fails with an error that names the endpoint at two levels.
TEST_F(UDPServerComponentTest, SendToNeedsARunningServer) {
  auto component = New(0, "sender");
  Peer tool;
  const auto early = component->SendTo(tool.Endpoint(), common::Bytes{9});
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(
      early.error().Message(),
      fmt::format("cannot send: UDP server {} is not running: already started", component->ID()));
  EXPECT_TRUE(common::Is(early.error(), ErrAlreadyStarted));

  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return component->IsRunning(); }));
  ASSERT_TRUE(component->SendTo(tool.Endpoint(), common::Bytes{4, 5}).has_value());
  const auto got = tool.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, (common::Bytes{4, 5}));
  EXPECT_EQ(got->second, component->Port());
  // In this expected line the parenthesised value is the component's port, filled in after the
  // tool's port.
  EXPECT_THAT(lines_->Text(),
              HasSubstr(fmt::format("Successfully sent 2 bytes to 127.0.0.1:{} from UDP server "
                                    "sender ({})",
                                    tool.Port(), component->Port())));

  const UDPEndpoint v6{IPAddress::Parse("::1").value(), 9, {}};
  const auto failed = component->SendTo(v6, common::Bytes{1});
  ASSERT_FALSE(failed.has_value());
  // Only the prefix is fixed, because the rest is the socket error text from the OS.
  EXPECT_THAT(failed.error().Message(),
              StartsWith("send to endpoint [::1]:9: send UDP packet to [::1]:9: "));
  ASSERT_TRUE(component->Stop().has_value());
}

// A handler that keeps every payload and never replies. The mutex is needed because Handle runs on
// the server thread while the test polls Seen.
class Recorder : public udp_server::Handler {
 public:
  void Handle(const UDPEndpoint&, common::Bytes data, const udp_server::ReplyFunc&) override {
    std::lock_guard lock(mu_);
    seen_.push_back(std::move(data));
  }
  std::size_t Seen() {
    std::lock_guard lock(mu_);
    return seen_.size();
  }

 private:
  std::mutex mu_;
  std::vector<common::Bytes> seen_;
};

// Before Start, WithHandler replaces the server with a new one that keeps the ID, port and
// address. Once the component is serving, the call leaves the server unchanged and only logs an
// error.
TEST_F(UDPServerComponentTest, WithHandlerSwapsTheServerOnlyBeforeStart) {
  // A concrete port, rather than 0, lets the test check that the rebuilt server kept it, and lets
  // it send there directly.
  const std::uint16_t port = getRandomAvailablePort().value();
  auto component = New(port, "swap");
  const std::string id = component->ID();
  auto recorder = std::make_shared<Recorder>();
  const auto old_server = component->Server();
  component->WithHandler(recorder);
  EXPECT_NE(component->Server(), old_server);
  EXPECT_EQ(component->Server()->ID(), id);
  EXPECT_EQ(component->Port(), port);
  EXPECT_EQ(component->Server()->Address().Address, kLoopback);

  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return component->IsRunning(); }));
  Peer tool;
  tool.Send(port, {1});
  EXPECT_TRUE(Eventually([&] { return recorder->Seen() == 1; }));

  const auto serving = component->Server();
  component->WithHandler(std::make_shared<Recorder>());
  EXPECT_EQ(component->Server(), serving);
  EXPECT_THAT(lines_->Text(), HasSubstr("Error creating new server with handler"));
  ASSERT_TRUE(component->Stop().has_value());
}

// The port is probed right after reset with no waiting, so destroying the last owner must stop the
// server and close its socket before returning.
TEST_F(UDPServerComponentTest, DestroyingARunningComponentStopsItsServer) {
  auto component = New();
  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return component->IsRunning(); }));
  const std::uint16_t port = component->Port();
  component.reset();
  EXPECT_TRUE(PortIsFree(port));
}

// The component is started and stopped only through the manager. The status must reach
// kStatusRunning, one datagram is echoed, StopComponent leaves the component not running, and
// unregistering succeeds.
TEST_F(UDPServerComponentTest, RunsUnderTheLifecycleManager) {
  lifecyclemanager::LifecycleManager manager;
  auto component = New(0, "UDP-Server-QX KNX IP Router-Binding-b2");
  manager.RegisterComponent({component, lifecyclemanager::kRestartOnFail, 5, 5s});
  ASSERT_TRUE(manager.StartComponent(component->ID()).has_value());
  ASSERT_TRUE(Eventually([&] {
    return manager.GetComponentStatus(component->ID()).value_or("") ==
           lifecyclemanager::kStatusRunning;
  }));
  Peer tool;
  tool.Send(component->Port(), {7});
  EXPECT_EQ(tool.Receive()->first, common::Bytes{7});
  ASSERT_TRUE(manager.StopComponent(component->ID()).has_value());
  EXPECT_FALSE(component->IsRunning());
  ASSERT_TRUE(manager.UnregisterComponent(component->ID()).has_value());
}

// One row per key, holding the exact port portForCacheKey must return for it.
struct PortCase {
  std::string key;
  std::uint16_t port;
};

class PortForCacheKeyTest : public testing::TestWithParam<PortCase> {};

// Exact values pin the mapping, so any change to it shows up as a failure; all four expected ports
// lie between 10000 and 30000.
TEST_P(PortForCacheKeyTest, MapsTheDigestIntoTenToThirtyThousand) {
  EXPECT_EQ(portForCacheKey(GetParam().key), GetParam().port);
}

// Test names are built from the expected port; the four ports differ, so the names stay unique.
INSTANTIATE_TEST_SUITE_P(
    Table, PortForCacheKeyTest,
    testing::Values(PortCase{"abc", 22319}, PortCase{"", 22610},
                    PortCase{"192.168.1.50:3671-QX KNX IP Router", 14895},
                    PortCase{"10.99.0.1:13671-QX Tovra Test Interface", 24266}),
    [](const auto& param_info) { return "Port" + std::to_string(param_info.param.port); });

// Needs the mapped port free at the start, and the ASSERT reports the port otherwise. While holder
// owns the port the call returns 0 and logs the fallback to a random port. After the holder's
// scope ends, the same port is returned again, so an earlier failure is not remembered.
TEST_F(UDPServerComponentTest, ConsistentPortIsZeroWhileTaken) {
  const std::string key = "10.99.0.1:13671-QX Tovra Test Interface";
  const std::uint16_t port = portForCacheKey(key);
  ASSERT_TRUE(PortIsFree(port)) << "another program holds " << port;
  // Two calls give the same port while it is free, and each logs the mapping and availability
  // lines checked below.
  EXPECT_EQ(getConsistentPortForCacheKey(key), port);
  EXPECT_EQ(getConsistentPortForCacheKey(key), port);
  EXPECT_THAT(lines_->Text(),
              HasSubstr(fmt::format("Mapped cache key '{}' to consistent port {}", key, port)));
  EXPECT_THAT(
      lines_->Text(),
      HasSubstr(fmt::format("Consistent UDP port {} for cache key '{}' is available", port, key)));
  {
    boost::asio::io_context io;
    ip::udp::socket holder(io, ip::udp::endpoint(ip::address_v4::loopback(), port));
    EXPECT_EQ(getConsistentPortForCacheKey(key), 0);
    EXPECT_THAT(lines_->Text(),
                HasSubstr(fmt::format("Consistent UDP port {} for cache key '{}' is not available, "
                                      "will use random port",
                                      port, key)));
  }
  EXPECT_EQ(getConsistentPortForCacheKey(key), port);
}

// The helper returns a nonzero port and logs it, and a component created on that port binds
// exactly that port.
TEST_F(UDPServerComponentTest, RandomPortIsFreeForTheServer) {
  const auto port = getRandomAvailablePort();
  ASSERT_TRUE(port.has_value());
  EXPECT_NE(*port, 0);
  EXPECT_THAT(lines_->Text(), HasSubstr(fmt::format("Found available port: {}", *port)));
  auto component = New(*port);
  ASSERT_TRUE(component->Start().has_value());
  ASSERT_TRUE(Eventually([&] { return component->IsRunning(); }));
  EXPECT_EQ(component->Port(), *port);
  ASSERT_TRUE(component->Stop().has_value());
}

}  // namespace
}  // namespace controller
