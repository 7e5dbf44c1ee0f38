#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bridging_fixture.h"
#include "controller/bridging/knx_discovery_server_component.h"
#include "controller/bridging/routing_header.h"
#include "controller/bridging/udp_server_component.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "knx_discovery/utils/hpai.h"

// A real tunnelling client (knxd's ipt driver, driven by knxtool) finds the remote interface by
// a multicast search and writes a group telegram through the controller, the test relay and a
// home stub to a real knxd. Runs in a private network namespace of its own: the responder holds
// 3671 and the search goes to the multicast group.
namespace bridging_test {
namespace {

namespace fs = std::filesystem;
using udp_server::IPAddress;
using udp_server::UDPEndpoint;

// Set only for the rerun inside the namespace; SetUp and TearDown do nothing without it.
constexpr const char* kInsideNamespace = "TOVRA_BRIDGING_E2E_NETNS";
// knxd's router listens on 13671, as written in server.ini, which leaves 3671 to the controller's
// responder.
const UDPEndpoint kKnxd{IPAddress::V4(10, 99, 0, 1), 13671, {}};

// Returns an empty string when the file cannot be opened; used to attach logs to failure messages.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A UDP socket on 10.99.0.1 that speaks to knxd for the home, and sends multicast from veth0.
class HomeSocket {
 public:
  HomeSocket() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "10.99.0.1", &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    const in_addr veth0 = local.sin_addr;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &veth0, sizeof veth0);
    const unsigned char loop = 1;
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
    // The 200 ms receive timeout makes Receive return nullopt instead of blocking, so callers can
    // poll in bounded loops.
    timeval tv{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~HomeSocket() { ::close(fd_); }
  HomeSocket(const HomeSocket&) = delete;
  HomeSocket& operator=(const HomeSocket&) = delete;

  UDPEndpoint Endpoint() const { return {IPAddress::V4(10, 99, 0, 1), port_, {}}; }
  void SendTo(const char* address, std::uint16_t port, common::ByteView data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // A datagram longer than 2048 bytes is cut to the buffer size.
  std::optional<common::Bytes> Receive() const {
    common::Bytes buffer(2048);
    const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A search request whose discovery endpoint is the socket itself.
common::Bytes SearchRequestFor(const UDPEndpoint& self) {
  // Offsets 8 to 11 take the IPv4 address and 12 to 13 the port, high byte first; port 13671
  // writes 0x35 then 0x67.
  common::Bytes frame = knx_fixtures::Load("search_request");
  const auto octets = self.Address.To4().value();
  std::copy(octets.begin(), octets.end(), frame.begin() + 8);
  frame[12] = static_cast<std::uint8_t>(self.Port >> 8);
  frame[13] = static_cast<std::uint8_t>(self.Port);
  return frame;
}

// What the home side does for one tool: frames from the relay go to knxd with their HPAIs
// pointing at the home's socket, knxd's answers go back with the same routing header.
class HomeStub {
 public:
  explicit HomeStub(test_support::TestRelay& relay) : relay_(relay) {
    thread_ = std::thread([this] { Run(); });
  }
  ~HomeStub() {
    stop_ = true;
    thread_.join();
  }

  // knxd's answer to a search, as the home would find it.
  common::Bytes SearchKnxd() {
    // The lock keeps Run from reading the socket while this waits for knxd's answer.
    std::lock_guard lock(mu_);
    socket_.SendTo("10.99.0.1", kKnxd.Port, SearchRequestFor(socket_.Endpoint()));
    // Up to 25 reads of at most 200 ms each, about five seconds. Only a frame longer than 3 bytes
    // whose fourth byte is 0x02 is returned; anything else is skipped.
    for (int i = 0; i < 25; ++i) {
      if (auto got = socket_.Receive(); got && got->size() > 3 && (*got)[3] == 0x02) return *got;
    }
    // Empty on timeout, which the test reports together with knxd's log.
    return {};
  }

 private:
  // Walks relay_.Frames() from index seen, so each frame is handled once. UDP messages with at
  // least 18 content bytes are split into an 18-byte routing header and a KNX frame.
  void Run() {
    std::size_t seen = 0;
    common::Bytes header;
    while (!stop_) {
      const auto frames = relay_.Frames();
      for (; seen < frames.size(); ++seen) {
        auto message = wss_client::NewTypedMessage(frames[seen]);
        if (!message || message->Type != wss_client::MessageTypeUDP ||
            message->Content.size() < 18) {
          continue;
        }
        // Only the latest header is kept, so knxd's answers go back with the header of the last
        // forwarded frame.
        header.assign(message->Content.begin(), message->Content.begin() + 18);
        const common::ByteView frame = common::ByteView(message->Content).subspan(18);
        knx_discovery::utils::HPAI home{
            knx_discovery::utils::kIPv4UDP, {10, 99, 0, 1}, socket_.Endpoint().Port};
        const common::Bytes out = knx_discovery::utils::ParseAndRewriteHpai(frame, home)
                                      .value_or(common::Bytes(frame.begin(), frame.end()));
        std::lock_guard lock(mu_);
        socket_.SendTo("10.99.0.1", kKnxd.Port, out);
      }
      // Each pass blocks up to 200 ms in Receive under the lock, which also paces the polling of
      // the relay.
      std::unique_lock lock(mu_);
      // Answers that arrive before any frame was forwarded are dropped, because there is no header
      // to route them with.
      if (auto answer = socket_.Receive(); answer && !header.empty()) {
        common::Bytes content = header;
        content.insert(content.end(), answer->begin(), answer->end());
        relay_.Send(wss_client::BuildFrame(wss_client::MessageTypeUDP, content));
      }
    }
  }

  test_support::TestRelay& relay_;
  HomeSocket socket_;
  std::mutex mu_;
  // Atomic because the destructor's thread sets it while Run reads it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class KnxBridgingEndToEnd : public BridgingTest {
 protected:
  // Outside the namespace the fixture sets nothing up, so the outer run only launches the inner
  // one.
  void SetUp() override {
    if (std::getenv(kInsideNamespace) == nullptr) return;
    BridgingTest::SetUp();
    // The pid keeps each run's directory separate.
    dir_ = fs::temp_directory_path() / ("bridging-e2e-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (std::getenv(kInsideNamespace) == nullptr) return;
    // Kills each background process named in its pid file; a missing file fails silently because
    // stderr is discarded.
    for (const std::string name : {"listen", "client", "server"}) {
      Shell("kill $(cat " + (dir_ / (name + ".pid")).string() + ") 2>/dev/null");
    }
    BridgingTest::TearDown();
    fs::remove_all(dir_);
  }

  // Starts command in the background, its output in <name>.log.
  void Background(const std::string& name, const std::string& command) {
    const std::string d = dir_.string();
    // The shell backgrounds the command and records its pid, which TearDown uses to kill it.
    ASSERT_TRUE(
        Shell(command + " >" + d + "/" + name + ".log 2>&1 & echo $! >" + d + "/" + name + ".pid"));
  }

  bool WaitFor(const std::string& condition) {
    // Repeats the shell condition until it succeeds or ten seconds pass, using the relay's wait
    // helper.
    return relay_.WaitFor([&] { return Shell(condition); }, 10s);
  }

  fs::path dir_;
};

TEST_F(KnxBridgingEndToEnd, ToolFindsTheRemoteInterfaceAndWritesAGroupTelegram) {
  // Outer stage: skip unless running as root with the tools installed, then rerun only this suite
  // in a fresh network namespace under a 120 s timeout. The rerun's exit status decides this test.
  if (std::getenv(kInsideNamespace) == nullptr) {
    if (::geteuid() != 0 || !Shell("command -v knxd >/dev/null && command -v knxtool >/dev/null "
                                   "&& command -v unshare >/dev/null")) {
      GTEST_SKIP() << "needs root, knxd, knxtool and unshare";
    }
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // lo comes up before the test's relay binds 127.0.0.1.
    ASSERT_TRUE(Shell("unshare -n sh -c 'ip link set lo up && exec env " +
                      std::string(kInsideNamespace) + "=1 timeout 120 " + self +
                      " --gtest_filter=KnxBridgingEndToEnd.*'"));
    return;
  }
  ASSERT_TRUE(
      Shell("ip link set lo up && ip link add veth0 type veth peer name veth1 && "
            "ip addr add 10.99.0.1/24 dev veth0 && ip addr add 10.99.0.2/24 dev veth1 && "
            "ip link set veth0 up && ip link set veth1 up && "
            "ip route add 224.0.0.0/4 dev veth0"));
  const std::string d = dir_.string();
  // knxd has discovery and tunnelling on veth0 port 13671, a unix socket for the bus monitor, and
  // a dummy driver as its bus.
  std::ofstream(dir_ / "server.ini") << "[main]\naddr = 1.1.250\nclient-addrs = 1.1.251:4\n"
                                        "connections = server,unix,A.dummy\n"
                                        "name = Tovra Test Interface\n[A.dummy]\ndriver = dummy\n"
                                        "[unix]\nserver = knxd_unix\npath = "
                                     << d
                                     << "/server.sock\n[server]\nserver = ets_router\n"
                                        "discover = true\ntunnel = tunnel\nport = 13671\n"
                                        "interface = veth0\n[tunnel]\n";
  Background("server", "knxd " + d + "/server.ini");
  // The monitor can connect only after knxd's unix socket exists.
  ASSERT_TRUE(WaitFor("test -S " + d + "/server.sock"));
  Background("listen", "knxtool vbusmonitor1 local:" + d + "/server.sock");

  // The controller with its responder on 3671, one binding, and the home behind the relay.
  controller_->SetKNXDiscoveryPort(3671);
  ASSERT_TRUE(controller_->Start());
  ASSERT_TRUE(controller_->KNXDiscoveryServer()->IsRunning());
  const BindingPtr binding = Connect("dev-1");
  ASSERT_TRUE(binding);
  HomeStub home(relay_);
  const common::Bytes found = home.SearchKnxd();
  ASSERT_FALSE(found.empty()) << ReadFile(dir_ / "server.log");
  // knxd's search answer, wrapped as a discovery item, becomes the binding's single cache entry,
  // whose local UDP server port the rest of the test uses.
  relay_.Send(wss_client::BuildFrame(wss_client::MessageTypeKNXDiscovery, DiscoveryItem(found)));
  ASSERT_TRUE(relay_.WaitFor([&] { return Cache(binding).size() == 1; }, 5s));
  const std::uint16_t local = Cache(binding).begin()->second.UDPServer->Port();

  // The tool's multicast search names the local server.
  HomeSocket tool;
  tool.SendTo("224.0.23.12", 3671, SearchRequestFor(tool.Endpoint()));
  std::optional<knx_discovery::discovery::KNXDiscoveryResponse> ours;
  // Up to 15 reads of 200 ms each. knxd may also answer on the group, so only a response whose
  // name starts with "QX " is kept.
  for (int i = 0; i < 15 && !ours; ++i) {
    if (auto got = tool.Receive()) {
      auto parsed = knx_discovery::discovery::ParseDiscoveryResponse(*got);
      if (parsed && parsed->DeviceInfo.FriendlyName.starts_with("QX ")) ours = *parsed;
    }
  }
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->DeviceInfo.FriendlyName, "QX Tovra Test Interface");
  // The controller advertises its local server on loopback, not the home's address.
  EXPECT_EQ(ours->HPAI.IPAddress, IPAddress::V4(127, 0, 0, 1));
  EXPECT_EQ(ours->HPAI.Port, local);

  // The tool tunnels to that server; the telegram shows on the remote knxd's bus.
  std::ofstream(dir_ / "client.ini") << "[main]\naddr = 15.15.250\nclient-addrs = 15.15.251:2\n"
                                        "connections = unix,B.ipt\n[unix]\nserver = knxd_unix\n"
                                        "path = "
                                     << d
                                     << "/client.sock\n[B.ipt]\ndriver = ipt\n"
                                        "ip-address = 127.0.0.1\ndest-port = "
                                     << local << "\n";
  Background("client", "knxd " + d + "/client.ini");
  ASSERT_TRUE(WaitFor("test -S " + d + "/client.sock")) << ReadFile(dir_ / "client.log");
  // The write is repeated on each poll until the monitor's log shows 1/2/3 or 20 s pass, so a
  // write sent before the tunnel is ready does not fail the test.
  ASSERT_TRUE(relay_.WaitFor(
      [&] {
        Shell("knxtool groupswrite local:" + d + "/client.sock 1/2/3 1 >/dev/null 2>&1");
        return ReadFile(dir_ / "listen.log").find("1/2/3") != std::string::npos;
      },
      20s))
      << "client: " << ReadFile(dir_ / "client.log")
      << "\nserver: " << ReadFile(dir_ / "server.log")
      << "\nmonitor: " << ReadFile(dir_ / "listen.log");
}

}  // namespace
}  // namespace bridging_test
