/*
 * These tests check how the controller handles KNX discovery items for a connected binding. Each
 * test connects a binding, passes items built from fixtures to HandleKNXDiscovery or through the
 * relay, then reads the binding's discovery cache and the list of UDP server components. For each
 * reported interface, the controller stores a cache entry and runs a local UDP server. The stored
 * response is rewritten so that its name and control endpoint point at that local server. A pause
 * seam lets tests hold workers at named points, or see which port the controller picked. Squatter
 * occupies a loopback UDP port so the controller's port choice can be forced.
 */
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include "bridging_fixture.h"
#include "common/latch.h"
#include "common/time_text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/default_wss_message_handler.h"
#include "http_test_peer.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "support/eventually.h"
#include "support/log_catcher.h"

namespace bridging_test {
namespace {

namespace discovery = knx_discovery::discovery;

// Adds nothing to BridgingTest; every test relies on its controller_, relay_ and the Connect,
// Cache and UDPServerComponents helpers.
class DiscoveryHandlingTest : public BridgingTest {};

TEST_F(DiscoveryHandlingTest, NewInterfaceGetsARunningServerAndARewrittenEntry) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  const common::Bytes response = knx_fixtures::Load("search_response");
  // Taken before handling, so the binding's recorded receive time must be at or after it.
  const auto before = common::Clock::now();
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, DiscoveryItem(response, 7)));
  EXPECT_GE(binding->LastDiscoveryReceived(), before);

  const auto cache = Cache(binding);
  ASSERT_EQ(cache.size(), 1u);
  const auto& [key, entry] = *cache.begin();
  // The key joins the interface's control address and port to the rewritten device name with a
  // dash.
  EXPECT_EQ(key, "10.99.0.1:13671-QX Tovra Test Interface");
  EXPECT_EQ(entry.DeviceName, "QX Tovra Test Interface");
  EXPECT_EQ(entry.IntervalSeconds, 7);
  EXPECT_EQ(entry.DataSize, static_cast<int>(entry.Data.size()));
  ASSERT_TRUE(entry.UDPServer);
  EXPECT_TRUE(entry.UDPServer->IsRunning());
  // The server's name ties it to both the rewritten device name and the binding's ID.
  EXPECT_EQ(entry.UDPServer->Name(), "UDP-Server-QX Tovra Test Interface-Binding-" + binding->ID);
  EXPECT_EQ(entry.Address, "127.0.0.1:" + std::to_string(entry.UDPServer->Port()));
  // The port is derived from the cache key; if that port were busy, the server would be offered a
  // random one instead.
  EXPECT_EQ(entry.UDPServer->Port(),
            controller::portForCacheKey(key));  // free on a quiet machine

  auto parsed = discovery::ParseDiscoveryResponse(entry.Data);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->DeviceInfo.FriendlyName, "QX Tovra Test Interface");
  EXPECT_EQ(parsed->HPAI.IPAddress.String(), "127.0.0.1");
  EXPECT_EQ(parsed->HPAI.Port, entry.UDPServer->Port());
  // Everything but the name and the control endpoint is the interface's own.
  ASSERT_EQ(entry.Data.size(), response.size());
  for (std::size_t i = 0; i < response.size(); ++i) {
    // Offsets 8 to 13 hold the control HPAI's IPv4 address and port, and offsets 38 to 67 hold the
    // 30-byte friendly name in the device information block; every other byte must match the
    // interface's response.
    if ((i >= 8 && i < 14) || (i >= 38 && i < 68)) continue;
    EXPECT_EQ(entry.Data[i], response[i]) << "byte " << i;
  }
  // Exactly one component is registered, and it is this entry's server.
  EXPECT_EQ(UDPServerComponents(), std::vector<std::string>{entry.UDPServer->ID()});
}

TEST_F(DiscoveryHandlingTest, SameItemAgainOnlyMovesTheTimestamp) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  const common::Bytes item = DiscoveryItem(knx_fixtures::Load("search_response"), 10);
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, item));
  {
    // The timestamp is backdated under the cache mutex so that a refresh can be told apart from
    // the first write.
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    binding->DiscoveryCache.begin()->second.Timestamp = "2001-01-01T00:00:00Z";
  }
  // Copied after the backdating, so first.Timestamp holds the old value.
  const auto first = Cache(binding).begin()->second;
  ASSERT_TRUE(controller_->HandleKNXDiscovery(
      binding, DiscoveryItem(knx_fixtures::Load("search_response"), 99)));
  const auto cache = Cache(binding);
  ASSERT_EQ(cache.size(), 1u);
  const auto& again = cache.begin()->second;
  EXPECT_EQ(again.UDPServer, first.UDPServer);
  // The second item says 99, but the interval stays 10: a refresh moves only the timestamp and
  // keeps the entry's interval and data.
  EXPECT_EQ(again.IntervalSeconds, 10);
  EXPECT_EQ(again.Data, first.Data);
  EXPECT_NE(again.Timestamp, "2001-01-01T00:00:00Z");
  EXPECT_EQ(UDPServerComponents().size(), 1u);
}

TEST_F(DiscoveryHandlingTest, OverlappingReportsOfANewInterfaceMakeOneServer) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  const common::Bytes item = DiscoveryItem(knx_fixtures::Load("search_response"));
  std::vector<std::thread> threads;
  // Eight threads race to create the same entry; one cache entry and one server must result, so
  // the check and the creation cannot interleave per key.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] { EXPECT_TRUE(controller_->HandleKNXDiscovery(binding, item)); });
  }
  for (auto& t : threads) t.join();
  const auto cache = Cache(binding);
  ASSERT_EQ(cache.size(), 1u);
  const auto servers = UDPServerComponents();
  ASSERT_EQ(servers.size(), 1u);
  EXPECT_EQ(cache.begin()->second.UDPServer->ID(), servers[0]);
}

// A home or relay that reports interface after interface cannot open servers without end: the
// limits hold per binding and in all, while interfaces already served keep being refreshed.
TEST_F(DiscoveryHandlingTest, LocalServersAreLimitedPerBindingAndInAll) {
  // At most two servers for one binding, and three across all bindings.
  controller_->SetLocalServerLimits({.PerBinding = 2, .InAll = 3});
  const BindingPtr first = Connect("dev-1");
  const BindingPtr second = Connect("dev-2");
  ASSERT_TRUE(first && second);
  const auto report = [&](const BindingPtr& binding, const std::string& name, std::uint8_t serial) {
    return controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse(name, serial)));
  };
  ASSERT_TRUE(report(first, "A", 1));
  ASSERT_TRUE(report(first, "B", 2));
  // C would be the first binding's third server, one over its limit of two.
  const auto third = report(first, "C", 3);
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().Message(), "too many local servers: binding " + first->ID +
                                         " has 2 local servers, at most 2 are allowed");
  // A already has a server, so its refresh is not counted against the limit.
  EXPECT_TRUE(report(first, "A", 1)) << "a served interface is still refreshed";

  ASSERT_TRUE(report(second, "D", 4));
  // After D, three servers are open in all, so E is refused for the total, even though the second
  // binding holds only one of its two.
  const auto fourth = report(second, "E", 5);
  ASSERT_FALSE(fourth);
  EXPECT_EQ(fourth.error().Message(),
            "too many local servers: 3 local servers are open, at most 3 in all");
  EXPECT_EQ(Cache(first).size() + Cache(second).size(), 3u);
  EXPECT_EQ(UDPServerComponents().size(), 3u);
}

// A relay that floods discovery items cannot queue work without end: while the pool is busy,
// items beyond the bound are dropped with one line per flood, and once it drains items are
// taken again.
TEST_F(DiscoveryHandlingTest, AFloodOfItemsWaitsInABoundedQueue) {
  using controller::DefaultWSSMessageHandler;
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // Kept in a shared_ptr because the seam copies it into worker threads that may still be blocked
  // when the test body returns.
  struct Held {
    common::Latch release;
    std::atomic<std::size_t> entered{0};
  };
  const auto held = std::make_shared<Held>();
  // Every worker blocks at "discovery.received", so later items pile up in the handler's waiting
  // queue.
  controller_->SetPauseSeam([held](std::string_view point) {
    if (point != "discovery.received") return;
    ++held->entered;
    held->release.Wait();
  });
  // Its destructor opens the latch on every exit path, including a failed assertion, so blocked
  // workers always finish.
  const struct Release {
    Held& held;
    ~Release() { held.release.Open(); }
  } releaseOnExit{*held};
  const test_support::LogCatcher logs(controller::Log());
  const auto drops = [&] { return logs.Occurrences("Dropping KNX discovery items"); };
  DefaultWSSMessageHandler handler(controller_, binding->ID);
  const wss_client::TypedMessage item{wss_client::MessageTypeKNXDiscovery,
                                      DiscoveryItem(knx_fixtures::Load("search_response"))};

  // Filling the queue exactly to its bound drops nothing.
  for (std::size_t i = 0; i < DefaultWSSMessageHandler::kMaxWaitingDiscoveryItems; ++i) {
    handler.OnTypedMessage(item);
  }
  EXPECT_EQ(drops(), 0u);
  // Two items past the bound give one drop line, not two: the log reports a flood once.
  handler.OnTypedMessage(item);
  handler.OnTypedMessage(item);
  EXPECT_EQ(drops(), 1u);

  // Releases the blocked workers so the queue drains.
  held->release.Open();
  const auto finished = [&] { return logs.Occurrences("Successfully handled S2C KNX discovery"); };
  ASSERT_TRUE(test_support::Eventually(
      [&] { return finished() == DefaultWSSMessageHandler::kMaxWaitingDiscoveryItems; }));
  // Only the bounded number of items ever reached handling; the two dropped items never ran.
  EXPECT_EQ(held->entered, DefaultWSSMessageHandler::kMaxWaitingDiscoveryItems);
  // Once drained, the handler accepts items again.
  handler.OnTypedMessage(item);
  EXPECT_TRUE(test_support::Eventually(
      [&] { return finished() == DefaultWSSMessageHandler::kMaxWaitingDiscoveryItems + 1; }));
  // All items were identical, so there is a single entry.
  EXPECT_EQ(Cache(binding).size(), 1u);
}

TEST_F(DiscoveryHandlingTest, OwnResponseSeenAgainRefreshesBySerialNumber) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // Cached under the rewritten name "QX Router" with serial 0x06.
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Router", 0x06))));
  ASSERT_EQ(Cache(binding).size(), 1u);
  {
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    binding->DiscoveryCache.begin()->second.Timestamp = "2001-01-01T00:00:00Z";
  }
  // Our own rewritten response, same serial: refreshes, creates nothing.
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("QX Router", 0x06))));
  auto cache = Cache(binding);
  ASSERT_EQ(cache.size(), 1u);
  EXPECT_NE(cache.begin()->second.Timestamp, "2001-01-01T00:00:00Z");
  EXPECT_EQ(UDPServerComponents().size(), 1u);

  // Another serial: a real interface whose name happens to carry the prefix.
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("QX Router", 0x07))));
  // A different serial means a real interface, so the prefix is added again, giving "QX QX
  // Router".
  cache = Cache(binding);
  ASSERT_EQ(cache.size(), 2u);
  EXPECT_TRUE(cache.contains("10.99.0.1:13671-QX QX Router"));
  EXPECT_EQ(UDPServerComponents().size(), 2u);

  // Exactly the prefix is not a prefixed name.
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("QX ", 0x06))));
  // A name that is only the prefix counts as foreign even with serial 0x06, which makes a third
  // entry.
  EXPECT_EQ(Cache(binding).size(), 3u);
}

TEST_F(DiscoveryHandlingTest, BrokenItemsFailAndLeaveTheCacheAlone) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // Truncated JSON.
  const std::string broken = R"({"data":)";
  // The parse error carries the prefix twice, as the expectation requires.
  auto status = controller_->HandleKNXDiscovery(binding, {broken.begin(), broken.end()});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(),
              testing::StartsWith("failed to parse KNX discovery message: failed to parse KNX "
                                  "discovery message:"));

  // Valid JSON whose data is not base64.
  const std::string badBase64 = R"({"data":"***"})";
  status = controller_->HandleKNXDiscovery(binding, {badBase64.begin(), badBase64.end()});
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(), testing::StartsWith("failed to decode base64 data: "));

  status =
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(knx_fixtures::Load("search_request")));
  // A search request decodes, but it is not a search response.
  ASSERT_FALSE(status);
  EXPECT_THAT(status.error().Message(),
              testing::StartsWith("failed to parse KNX discovery response: "));
  EXPECT_TRUE(Cache(binding).empty());
  EXPECT_TRUE(UDPServerComponents().empty());
  // The receive time is recorded even though all three items failed.
  EXPECT_FALSE(common::IsZero(binding->LastDiscoveryReceived()));
}

TEST_F(DiscoveryHandlingTest, EntryWhoseServerStoppedGetsANewServer) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  const common::Bytes item = DiscoveryItem(knx_fixtures::Load("search_response"));
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, item));
  const auto old = Cache(binding).begin()->second.UDPServer;
  // Stopping the server directly leaves the entry holding a server that is not running.
  ASSERT_TRUE(old->Stop());

  // The same item finds the stopped server and replaces it; the old component leaves the list.
  ASSERT_TRUE(controller_->HandleKNXDiscovery(binding, item));
  const auto cache = Cache(binding);
  ASSERT_EQ(cache.size(), 1u);
  const auto fresh = cache.begin()->second.UDPServer;
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh->ID(), old->ID());
  EXPECT_TRUE(fresh->IsRunning());
  EXPECT_EQ(UDPServerComponents(), std::vector<std::string>{fresh->ID()});
}

// A UDP port on 127.0.0.1 held by someone else.
class Squatter {
 public:
  // The socket is opened in the initializer list; bind's result is stored rather than thrown, so
  // the test can assert on it.
  explicit Squatter(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // False when another socket already holds the port.
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  // Closing the descriptor frees the port once the object goes out of scope.
  ~Squatter() { ::close(fd_); }
  Squatter(const Squatter&) = delete;
  Squatter& operator=(const Squatter&) = delete;
  bool Bound() const { return bound_; }

 private:
  int fd_;
  bool bound_ = false;
};

// The port picked at random is taken by another process before the server binds it: the
// report makes no entry, since a tool offered that port would find nothing listening.
TEST_F(DiscoveryHandlingTest, RandomPortTakenBeforeTheBindMakesNoEntry) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // Occupies the port derived from the cache key, which forces the controller onto a random port.
  const Squatter consistent(controller::portForCacheKey("10.99.0.1:13671-QX Tovra Test Interface"));
  ASSERT_TRUE(consistent.Bound());
  std::optional<Squatter> random;
  // The seam announces "discovery.random-port:" followed by the port number; binding that port
  // first makes the server's own bind fail.
  controller_->SetPauseSeam([&random](std::string_view point) {
    constexpr std::string_view kPicked = "discovery.random-port:";
    if (!point.starts_with(kPicked)) return;
    random.emplace(
        static_cast<std::uint16_t>(std::stoi(std::string(point.substr(kPicked.size())))));
  });
  const auto made = controller_->HandleKNXDiscovery(
      binding, DiscoveryItem(knx_fixtures::Load("search_response")));
  // Cleared before `random` is inspected, so no later seam call can touch it.
  controller_->SetPauseSeam(nullptr);
  ASSERT_TRUE(random.has_value()) << "the server was not offered a random port";
  ASSERT_TRUE(random->Bound());
  ASSERT_FALSE(made.has_value());
  // The failure message names the port that could not be used.
  EXPECT_THAT(made.error().Message(), testing::HasSubstr("did not start on port"));
  EXPECT_TRUE(Cache(binding).empty());
  EXPECT_TRUE(UDPServerComponents().empty());
}

TEST_F(DiscoveryHandlingTest, PeerDisconnectedBindingIgnoresItems) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // A peer disconnect reason makes handling succeed yet do nothing, not even record the receive
  // time.
  binding->DisconnectReason = "peer";  // nothing else reads it during this test
  ASSERT_TRUE(controller_->HandleKNXDiscovery(
      binding, DiscoveryItem(knx_fixtures::Load("search_response"))));
  EXPECT_TRUE(Cache(binding).empty());
  EXPECT_TRUE(common::IsZero(binding->LastDiscoveryReceived()));
}

TEST_F(DiscoveryHandlingTest, TypeFiveFrameFromTheRelayCreatesTheEntry) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  // The item takes the real relay path, so the wait covers its asynchronous handling.
  relay_.Send(wss_client::BuildFrame(wss_client::MessageTypeKNXDiscovery,
                                     DiscoveryItem(knx_fixtures::Load("search_response"))));
  EXPECT_TRUE(relay_.WaitFor([&] { return Cache(binding).size() == 1; }, 5s));
}

TEST_F(DiscoveryHandlingTest, CleanupKeepsBusyEntriesAndRemovesQuietOnes) {
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Busy", 1), 10)));
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Quiet", 2), 10)));
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Fresh", 3), 10)));
  ASSERT_TRUE(
      controller_->HandleKNXDiscovery(binding, DiscoveryItem(SearchResponse("Broken", 4), 10)));
  // Sixty seconds ago is well past the 10-second interval every entry was given.
  const std::string old = common::FormatRFC3339(common::Clock::now() - 60s);
  std::shared_ptr<controller::UDPServerComponent> busy, quiet;
  {
    std::unique_lock lock(binding->DiscoveryCacheMutex);
    for (auto& [key, entry] : binding->DiscoveryCache) {
      // The comma operator both backdates the entry and keeps a pointer to its server.
      if (key.ends_with("QX Busy")) entry.Timestamp = old, busy = entry.UDPServer;
      if (key.ends_with("QX Quiet")) entry.Timestamp = old, quiet = entry.UDPServer;
      // A timestamp that cannot be parsed.
      if (key.ends_with("QX Broken")) entry.Timestamp = "yesterday";
    }
  }
  ASSERT_TRUE(busy && quiet);
  ToolSocket tool;
  // A datagram sent to Busy's server records a read, which keeps Busy alive despite its old
  // timestamp.
  tool.SendTo(busy->Port(), knx_fixtures::Load("description_request"));
  ASSERT_TRUE(relay_.WaitFor([&] { return busy->GetLastReadAt().has_value(); }, 2s));

  // Busy survives through its recent read and Fresh through its timestamp; Quiet (old) and Broken
  // (unparseable) are removed.
  controller_->cleanupStaleDiscoveryCache();
  const auto cache = Cache(binding);
  std::vector<std::string> keys;
  for (const auto& [key, entry] : cache) keys.push_back(key);
  EXPECT_THAT(keys, testing::UnorderedElementsAre(testing::EndsWith("QX Busy"),
                                                  testing::EndsWith("QX Fresh")));
  // Removing an entry stops its server and drops its component from the list.
  EXPECT_FALSE(quiet->IsRunning());
  const auto servers = UDPServerComponents();
  EXPECT_EQ(servers.size(), 2u);
  EXPECT_THAT(servers, testing::Not(testing::Contains(quiet->ID())));
}

}  // namespace
}  // namespace bridging_test
