#include "udp_server/udp_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "glog/writer.h"
#include "support/foreign_program.h"
#include "support/without_network.h"
#include "udp_server/errors.h"
#include "udp_server/log.h"

namespace udp_server {
namespace {

namespace ip = boost::asio::ip;
using tovra_test::RunWithoutNetwork;
using namespace std::chrono_literals;
using testing::Contains;
using testing::HasSubstr;
using testing::StartsWith;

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

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A plain UDP peer on 127.0.0.1 standing for the engineering tool.
class Peer {
 public:
  Peer() {
    socket_.open(ip::udp::v4());
    socket_.bind({ip::address_v4::loopback(), 0});
  }

  std::uint16_t Port() const { return socket_.local_endpoint().port(); }

  void Send(const UDPEndpoint& to, common::ByteView data) {
    socket_.send_to(boost::asio::buffer(data.data(), data.size()),
                    {ip::make_address_v4(to.Address.String()), to.Port});
  }

  // The next datagram and its source port, or nothing within the timeout.
  std::optional<std::pair<common::Bytes, std::uint16_t>> Receive(
      std::chrono::milliseconds timeout = 2s) {
    pollfd fd{socket_.native_handle(), POLLIN, 0};
    if (::poll(&fd, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    common::Bytes buffer(70000);
    ip::udp::endpoint from;
    const std::size_t n = socket_.receive_from(boost::asio::buffer(buffer), from);
    buffer.resize(n);
    return std::make_pair(buffer, from.port());
  }

 private:
  boost::asio::io_context io_;
  ip::udp::socket socket_{io_};
};

// Records every datagram; optionally holds each handler task until released.
class RecordingHandler : public Handler {
 public:
  void Handle(const UDPEndpoint& source, common::Bytes data, const ReplyFunc& reply) override {
    std::unique_lock lock(mu_);
    received_.push_back(data);
    sources_.push_back(source);
    ++inside_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_; });
    --inside_;
    lock.unlock();
    reply(data);
  }

  void Hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Waits until n handler tasks are inside Handle at the same time.
  bool WaitInside(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return inside_ >= n; });
  }
  bool WaitReceived(std::size_t n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 5s, [&] { return received_.size() >= n; });
  }
  std::vector<common::Bytes> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::vector<UDPEndpoint> Sources() {
    std::lock_guard lock(mu_);
    return sources_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = false;
  int inside_ = 0;
  std::vector<common::Bytes> received_;
  std::vector<UDPEndpoint> sources_;
};

class ThrowingHandler : public Handler {
 public:
  void Handle(const UDPEndpoint&, common::Bytes data, const ReplyFunc& reply) override {
    if (!data.empty() && data[0] == '!') throw std::runtime_error("handler bug");
    reply(data);
  }
};

// Asks for its datagrams in order; records them and how many tasks were inside at once. Each
// call lingers a little, so that tasks run side by side would overlap and overtake.
class OrderedHandler : public Handler {
 public:
  void Handle(const UDPEndpoint&, common::Bytes data, const ReplyFunc&) override {
    const int now = ++inside_;
    int seen = most_inside_.load();
    while (now > seen && !most_inside_.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(200us);
    --inside_;
    std::lock_guard lock(mu_);
    received_.push_back(std::move(data));
  }
  bool InOrder() const override { return true; }

  std::vector<common::Bytes> Received() {
    std::lock_guard lock(mu_);
    return received_;
  }
  int MostInside() const { return most_inside_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> most_inside_{0};
  std::mutex mu_;
  std::vector<common::Bytes> received_;
};

// Deals with datagrams on the receive loop, except those starting with 't', which go to a task
// that holds until released. Records each datagram with where it was dealt with.
class ReceiveLoopHandler : public Handler {
 public:
  bool HandleOnReceive(const UDPEndpoint&, common::ByteView data, const ReplyFunc&) override {
    if (!data.empty() && data[0] == 't') return false;
    Record(common::Bytes(data.begin(), data.end()), "loop");
    return true;
  }
  void Handle(const UDPEndpoint&, common::Bytes data, const ReplyFunc&) override {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !hold_; });
    }
    Record(std::move(data), "task");
  }
  bool InOrder() const override { return true; }

  void Release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  std::vector<std::pair<common::Bytes, std::string>> Dealt() {
    std::lock_guard lock(mu_);
    return dealt_;
  }

 private:
  void Record(common::Bytes data, std::string where) {
    std::lock_guard lock(mu_);
    dealt_.emplace_back(std::move(data), std::move(where));
  }

  std::mutex mu_;
  std::condition_variable changed_;
  bool hold_ = true;
  std::vector<std::pair<common::Bytes, std::string>> dealt_;
};

const IPAddress kLoopback = IPAddress::V4(127, 0, 0, 1);

// Handler tasks finish after their reply has left, so their effects show a moment later.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::size_t Count(std::string_view text, std::string_view part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class UDPServerTest : public testing::Test {
 protected:
  void SetUp() override { Log().SetOutput(lines_); }
  void TearDown() override {
    for (auto& [server, done] : running_) {
      (void)server->Stop();
      done.wait();
    }
    Log().SetOutput(glog::StdoutWriter());
  }

  std::shared_ptr<UDPServer> NewStarted(int port = 0, IPAddress address = kLoopback,
                                        std::shared_ptr<Handler> handler = nullptr) {
    auto server = UDPServer::NewServer(port, address, "", std::move(handler));
    EXPECT_TRUE(server.has_value());
    auto s = *server;
    StartInBackground(s);
    return s;
  }

  // Runs Start on a thread and waits until the socket is bound.
  std::shared_future<common::Status> StartInBackground(const std::shared_ptr<UDPServer>& server) {
    std::shared_future<common::Status> done =
        std::async(std::launch::async, [server] { return server->Start(); }).share();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!server->IsRunning() && done.wait_for(1ms) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
    }
    if (server->IsRunning()) running_.emplace_back(server, done);
    return done;
  }

  std::shared_ptr<LineCapture> lines_ = std::make_shared<LineCapture>();
  std::vector<std::pair<std::shared_ptr<UDPServer>, std::shared_future<common::Status>>> running_;
};

TEST_F(UDPServerTest, DefaultHandlerEchoesAndTimesAreRecorded) {
  const auto before = common::Clock::now();
  auto server = NewStarted();
  ASSERT_TRUE(server->IsRunning());
  EXPECT_EQ(server->ID().size(), 36u);
  EXPECT_NE(server->Port(), 0);
  EXPECT_FALSE(server->GetLastReadAt().has_value());
  EXPECT_FALSE(server->GetLastWriteAt().has_value());

  Peer tool;
  const common::Bytes frame = {0x06, 0x10, 0x02, 0x03, 0x00, 0x0e};
  tool.Send(server->Address(), frame);
  const auto echo = tool.Receive();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->first, frame);
  EXPECT_EQ(echo->second, server->Port());
  ASSERT_TRUE(server->GetLastReadAt().has_value());
  EXPECT_GE(*server->GetLastReadAt(), before);
  ASSERT_TRUE(Eventually([&] { return server->GetLastWriteAt().has_value(); }));
  EXPECT_GE(*server->GetLastWriteAt(), *server->GetLastReadAt());

  ASSERT_TRUE(Eventually([&] { return lines_->Text().find("Sent 6 bytes") != std::string::npos; }));
  const std::string log = lines_->Text();
  EXPECT_THAT(log, HasSubstr(fmt::format("configured with port 0, system will choose")));
  EXPECT_THAT(log, HasSubstr(fmt::format("System assigned port {} to UDP server (ID: {})",
                                         server->Port(), server->ID())));
  EXPECT_THAT(log, HasSubstr(fmt::format("UDP server (ID: {}) started on 127.0.0.1:{}",
                                         server->ID(), server->Port())));
  EXPECT_THAT(log, HasSubstr(fmt::format("Received 6 bytes from 127.0.0.1:{}", tool.Port())));
  EXPECT_THAT(log, HasSubstr(fmt::format("Sent 6 bytes to 127.0.0.1:{}", tool.Port())));
  EXPECT_THAT(log, HasSubstr("\"logger\":\"udpserver\""));
  EXPECT_THAT(log, HasSubstr("Using provided IP address for UDP server: 127.0.0.1"));
}

TEST_F(UDPServerTest, EveryDatagramArrivesWholeAndAsItsOwnBytes) {
  auto handler = std::make_shared<RecordingHandler>();
  auto server = NewStarted(0, kLoopback, handler);
  Peer tool;
  common::Bytes largest(65507);
  for (std::size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<std::uint8_t>(i * 7);
  const common::Bytes small = {1, 2, 3};
  tool.Send(server->Address(), largest);
  EXPECT_EQ(tool.Receive()->first, largest);
  tool.Send(server->Address(), small);
  EXPECT_EQ(tool.Receive()->first, small);
  ASSERT_TRUE(handler->WaitReceived(2));
  // The first datagram's bytes are untouched by the second one read into the same buffer.
  EXPECT_EQ(handler->Received()[0], largest);
  EXPECT_EQ(handler->Received()[1], small);
  EXPECT_EQ(handler->Sources()[0], (UDPEndpoint{kLoopback, tool.Port(), {}}));
}

// Each datagram has a task of its own: two handlers run at the same time, and Start returns
// only after both have ended, even though Stop came first.
TEST_F(UDPServerTest, HandlerTasksRunConcurrentlyAndStartWaitsForThem) {
  auto handler = std::make_shared<RecordingHandler>();
  auto created = UDPServer::NewServer(0, kLoopback, "held", handler);
  ASSERT_TRUE(created.has_value());
  auto server = *created;
  handler->Hold();
  auto done = StartInBackground(server);
  ASSERT_TRUE(server->IsRunning());
  Peer tool;
  tool.Send(server->Address(), common::Bytes{1});
  tool.Send(server->Address(), common::Bytes{2});
  ASSERT_TRUE(handler->WaitInside(2));

  ASSERT_TRUE(server->Stop().has_value());
  EXPECT_FALSE(server->IsRunning());
  EXPECT_EQ(done.wait_for(50ms), std::future_status::timeout);
  handler->Release();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(done.get().has_value());
  // The handlers replied after the stop: those replies are dropped.
  EXPECT_FALSE(tool.Receive(100ms).has_value());
  EXPECT_FALSE(server->GetLastWriteAt().has_value());
  EXPECT_THAT(lines_->Text(), HasSubstr("UDP server (ID: held) stopped"));
}

// A tunnel's frames must not overtake each other: a handler that asks for order gets the
// datagrams one at a time, as they arrived.
TEST_F(UDPServerTest, InOrderHandlerGetsDatagramsOneAtATimeAsTheyArrived) {
  auto handler = std::make_shared<OrderedHandler>();
  auto server = NewStarted(0, kLoopback, handler);
  ASSERT_TRUE(server->IsRunning());
  Peer tool;
  constexpr int kCount = 64;
  // Known to the server first: a new source's first datagrams wait for its owner's look-up.
  std::vector<common::Bytes> sent{{0xff}};
  tool.Send(server->Address(), sent.back());
  ASSERT_TRUE(Eventually([&] { return handler->Received().size() == 1; }));
  for (int i = 0; i < kCount; ++i) {
    sent.push_back({static_cast<std::uint8_t>(i)});
    tool.Send(server->Address(), sent.back());
  }
  ASSERT_TRUE(Eventually([&] { return handler->Received().size() == kCount + 1; }));
  EXPECT_EQ(handler->Received(), sent);
  EXPECT_EQ(handler->MostInside(), 1);
}

// A datagram is dealt with on the receive loop only while none before it waits for a task, so
// the two ways never reorder a tunnel's frames.
TEST_F(UDPServerTest, ReceiveLoopHandlingNeverOvertakesAWaitingTask) {
  auto handler = std::make_shared<ReceiveLoopHandler>();
  auto server = NewStarted(0, kLoopback, handler);
  ASSERT_TRUE(server->IsRunning());
  Peer tool;
  const common::Bytes a{'a'}, held{'t'}, b{'b'}, c{'c'};
  tool.Send(server->Address(), a);
  ASSERT_TRUE(Eventually([&] { return handler->Dealt().size() == 1; }));
  tool.Send(server->Address(), held);
  tool.Send(server->Address(), b);
  // b has arrived while the held datagram waits.
  ASSERT_TRUE(Eventually([&] { return Count(lines_->Text(), "Received 1 bytes from") == 3; }));
  handler->Release();
  ASSERT_TRUE(Eventually([&] { return handler->Dealt().size() == 3; }));
  tool.Send(server->Address(), c);
  ASSERT_TRUE(Eventually([&] { return handler->Dealt().size() == 4; }));
  const auto dealt = handler->Dealt();
  const std::vector<common::Bytes> order{dealt[0].first, dealt[1].first, dealt[2].first,
                                         dealt[3].first};
  EXPECT_EQ(order, (std::vector<common::Bytes>{a, held, b, c}));
  EXPECT_EQ(dealt[0].second, "loop");
  EXPECT_EQ(dealt[1].second, "task");
  EXPECT_EQ(dealt[3].second, "loop");
}

// A flood while the handler is busy: what is beyond the bound is dropped, counted and reported
// now and then, and the server takes datagrams again once the handler catches up.
TEST_F(UDPServerTest, DatagramsBeyondTheBacklogBoundAreDroppedAndCounted) {
  auto handler = std::make_shared<RecordingHandler>();
  auto server = NewStarted(0, kLoopback, handler);
  ASSERT_TRUE(server->IsRunning());
  Peer tool;
  // Known to the server first: a new source's first datagrams wait for its owner's look-up.
  tool.Send(server->Address(), common::Bytes{0xee});
  ASSERT_TRUE(tool.Receive().has_value());
  handler->Hold();
  // Paced, and for as long as it takes: the socket's own buffer may lose some on a slow build.
  constexpr std::uint64_t kDrops = 100;
  const auto began = std::chrono::steady_clock::now();
  for (std::size_t i = 0; server->DroppedDatagrams() < kDrops && i < 50 * kMaxPendingDatagrams;
       ++i) {
    tool.Send(server->Address(), common::Bytes{static_cast<std::uint8_t>(i)});
    if (i % 32 == 31) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(server->DroppedDatagrams(), kDrops);
  // What is still in the socket's buffer is read once the count stands still.
  for (auto seen = std::uint64_t{0}; seen != server->DroppedDatagrams();) {
    seen = server->DroppedDatagrams();
    std::this_thread::sleep_for(100ms);
  }

  handler->Release();
  ASSERT_TRUE(Eventually([&] { return handler->Received().size() == kMaxPendingDatagrams + 1; }))
      << handler->Received().size() << " handled, " << server->DroppedDatagrams() << " dropped";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handler->Received().size(), kMaxPendingDatagrams + 1);
  tool.Send(server->Address(), common::Bytes{0xff});
  ASSERT_TRUE(Eventually([&] { return handler->Received().size() == kMaxPendingDatagrams + 2; }));
  EXPECT_EQ(handler->Received().back(), common::Bytes{0xff});

  const std::string log = lines_->Text();
  const std::string warning = fmt::format("UDP server (ID: {}) dropped ", server->ID());
  std::size_t warnings = 0;
  for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    ++warnings;
  }
  EXPECT_GE(warnings, 1u);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  EXPECT_LE(warnings, static_cast<std::size_t>(seconds) + 1) << "once a second, not per datagram";
  EXPECT_THAT(log, HasSubstr("datagrams: 1024 are waiting for the handler"));
}

// Another local user's tool must not reach the customer's bus through a server on 127.0.0.1:
// its datagrams are dropped and counted, with one line, while this user's tool is served.
// Another local user's tool, from a socket on loopback or on any other address of this host
// (a LAN or container interface: such a source reaches 127.0.0.1 all the same).
class ForeignSourceTest : public UDPServerTest, public testing::WithParamInterface<const char*> {};

TEST_P(ForeignSourceTest, DatagramsFromAnotherUsersSocketAreDropped) {
  if (!tovra_test::CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and python3";
  const std::string address = GetParam();
  if (address != "127.0.0.1") {
    // Only in the test's own network namespace, where loopback is the only interface (the
    // interface table's two heading lines and lo).
    std::ifstream interfaces("/proc/self/net/dev");
    const auto lines = std::count(std::istreambuf_iterator<char>(interfaces),
                                  std::istreambuf_iterator<char>(), '\n');
    if (lines != 3 || std::system(("ip addr add " + address + "/32 dev lo").c_str()) != 0) {
      GTEST_SKIP() << "needs a network namespace of its own to add " << address;
    }
  }
  auto server = NewStarted();
  tovra_test::ForeignProgram foreign(fmt::format("udp {} {}", server->Port(), address));
  const int port = foreign.ReadNumber();
  ASSERT_GT(port, 0);
  const std::string line = fmt::format(
      "UDP server (ID: {}) drops datagrams from {}:{}: its socket belongs to another user "
      "(uid 65534)",
      server->ID(), address, port);
  EXPECT_TRUE(Eventually([&] { return server->ForeignDatagrams() == 2; }))
      << server->ForeignDatagrams();
  EXPECT_TRUE(Eventually([&] { return lines_->Text().find(line) != std::string::npos; }))
      << lines_->Text();
  // The foreign program holds its socket until this datagram from another port releases it.
  Peer release;
  release.Send({IPAddress::Parse(address).value(), static_cast<std::uint16_t>(port), {}},
               common::Bytes{1});
  EXPECT_EQ(foreign.ReadNumber(), 0) << "answers the foreign program received";
  const std::string log = lines_->Text();
  EXPECT_EQ(log.find(line), log.rfind(line)) << "one line per source";
  EXPECT_FALSE(server->GetLastReadAt().has_value()) << "a refused datagram is no activity";

  Peer tool;
  tool.Send(server->Address(), common::Bytes{0x06, 0x10});
  ASSERT_TRUE(tool.Receive().has_value()) << "this user's tool is served";
  EXPECT_EQ(server->ForeignDatagrams(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Sources, ForeignSourceTest, testing::Values("127.0.0.1", "192.0.2.1"),
                         [](const auto& tc) {
                           return std::string(tc.index == 0 ? "Loopback" : "HostAddress");
                         });

TEST_F(UDPServerTest, StartAndStopReportTheirState) {
  auto fresh = UDPServer::NewServer(0, kLoopback, "", nullptr).value();
  EXPECT_EQ(fresh->Stop().error().Message(), "UDP server: not running");
  EXPECT_TRUE(common::Is(fresh->Stop().error(), ErrNotRunning));

  auto server = NewStarted();
  const auto again = server->Start();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "UDP server: already running");
  EXPECT_TRUE(common::Is(again.error(), ErrAlreadyRunning));

  ASSERT_TRUE(server->Stop().has_value());
  EXPECT_EQ(server->Stop().error().Message(), "UDP server: not running");
  EXPECT_EQ(server->SendTo({kLoopback, 9, {}}, common::Bytes{1}).error().Message(),
            "UDP server: not running");
  // A stopped server does not serve again; its port is free.
  EXPECT_TRUE(server->Start().has_value());
  EXPECT_FALSE(server->IsRunning());
  boost::asio::io_context io;
  ip::udp::socket probe(io, ip::udp::v4());
  boost::system::error_code ec;
  probe.bind({ip::address_v4::loopback(), server->Port()}, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST_F(UDPServerTest, ShutdownBeforeStartKeepsItFromServing) {
  auto server = UDPServer::NewServer(0, kLoopback, "", nullptr).value();
  server->Shutdown();
  EXPECT_TRUE(server->Start().has_value());
  EXPECT_FALSE(server->IsRunning());
  EXPECT_EQ(server->Port(), 0);
}

TEST_F(UDPServerTest, BindFailureEndsStart) {
  boost::asio::io_context io;
  ip::udp::socket holder(io, ip::udp::endpoint(ip::address_v4::loopback(), 0));
  auto server =
      UDPServer::NewServer(holder.local_endpoint().port(), kLoopback, "", nullptr).value();
  const auto started = server->Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_THAT(started.error().Message(), StartsWith("listen on UDP: "));
  EXPECT_THAT(started.error().Message(), HasSubstr("in use"));
  EXPECT_FALSE(server->IsRunning());
}

TEST_F(UDPServerTest, UnspecifiedAddressReportsLoopback) {
  auto server = NewStarted(0, IPAddress::V4(0, 0, 0, 0));
  ASSERT_TRUE(server->IsRunning());
  EXPECT_EQ(server->Address(), (UDPEndpoint{kLoopback, server->Port(), {}}));
  Peer tool;
  tool.Send(server->Address(), common::Bytes{42});
  EXPECT_EQ(tool.Receive()->first, common::Bytes{42});
}

TEST_F(UDPServerTest, WithoutAddressServesOnTheOutboundAddressOrAllInterfaces) {
  auto server = NewStarted(0, IPAddress());
  ASSERT_TRUE(server->IsRunning());
  const std::string log = lines_->Text();
  const bool outbound =
      log.find("Using auto-detected LAN IP for UDP server: ") != std::string::npos;
  const bool fallback =
      log.find("Warning: Could not determine LAN IP, falling back to 0.0.0.0") != std::string::npos;
  EXPECT_NE(outbound, fallback);
  EXPECT_EQ(server->Address().Address.To4().has_value(), true);
  Peer tool;
  tool.Send(server->Address(), common::Bytes{7});
  EXPECT_EQ(tool.Receive()->first, common::Bytes{7});
}

// Where the system knows no route, there is no outbound address: the server is set up for all
// interfaces instead, says why, and serves once started.
TEST_F(UDPServerTest, WithoutARouteFallsBackToAllInterfaces) {
  std::optional<common::Result<IPAddress>> outbound;
  std::optional<common::Result<std::shared_ptr<UDPServer>>> created;
  if (!RunWithoutNetwork([&] {
        outbound = GetOutboundIP();
        created = UDPServer::NewServer(0, IPAddress(), "isolated", nullptr);
      })) {
    GTEST_SKIP() << "needs a network namespace of its own (CAP_SYS_ADMIN)";
  }
  ASSERT_FALSE(outbound->has_value());
  const std::string why = outbound->error().Message();
  EXPECT_EQ(why, "failed to determine outbound IP: Network is unreachable");
  EXPECT_THAT(lines_->Text(),
              HasSubstr("Warning: Could not determine LAN IP, falling back to 0.0.0.0 (all "
                        "interfaces): " +
                        why));

  ASSERT_TRUE(created->has_value()) << created->error().Message();
  auto server = created->value();
  StartInBackground(server);
  ASSERT_TRUE(server->IsRunning());
  // The server counts as running just before it logs where.
  const std::string started =
      fmt::format("UDP server (ID: isolated) started on 0.0.0.0:{}", server->Port());
  EXPECT_TRUE(Eventually([&] { return lines_->Text().find(started) != std::string::npos; }))
      << lines_->Text();
  EXPECT_EQ(server->Address(), (UDPEndpoint{kLoopback, server->Port(), {}}));
  Peer tool;
  tool.Send(server->Address(), common::Bytes{5});
  EXPECT_EQ(tool.Receive()->first, common::Bytes{5});
}

TEST_F(UDPServerTest, SendToGoesOutFromTheServerSocket) {
  auto server = NewStarted();
  Peer tool;
  const common::Bytes frame = {0x06, 0x10, 0x04, 0x21, 0x00, 0x0a, 0x04, 0x01, 0x00, 0x00};
  ASSERT_TRUE(server->SendTo({kLoopback, tool.Port(), {}}, frame).has_value());
  const auto got = tool.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->first, frame);
  EXPECT_EQ(got->second, server->Port());
  EXPECT_TRUE(server->GetLastWriteAt().has_value());

  const UDPEndpoint v6{IPAddress::Parse("::1").value(), 9, {}};
  const auto refused = server->SendTo(v6, frame);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("send UDP packet to [::1]:9: "));
}

TEST_F(UDPServerTest, AHandlerThatThrowsDoesNotStopTheServer) {
  auto server = NewStarted(0, kLoopback, std::make_shared<ThrowingHandler>());
  Peer tool;
  tool.Send(server->Address(), common::Bytes{'!'});
  tool.Send(server->Address(), common::Bytes{'o', 'k'});
  EXPECT_EQ(tool.Receive()->first, (common::Bytes{'o', 'k'}));
  EXPECT_TRUE(Eventually([&] {
    return lines_->Text().find("PANIC RECOVERED in UDP handler: handler bug") != std::string::npos;
  }));
  EXPECT_TRUE(server->IsRunning());
}

TEST(NewServerTest, RejectsAPortOutOfRange) {
  for (const int port : {-1, 65536}) {
    const auto server = UDPServer::NewServer(port, kLoopback, "", nullptr);
    ASSERT_FALSE(server.has_value());
    EXPECT_THAT(server.error().Message(), StartsWith("failed to resolve UDP address: "));
    EXPECT_TRUE(common::Is(server.error(), ErrInvalid));
  }
  EXPECT_EQ(UDPServer::NewServer(3671, kLoopback, "given", nullptr).value()->ID(), "given");
}

}  // namespace
}  // namespace udp_server
