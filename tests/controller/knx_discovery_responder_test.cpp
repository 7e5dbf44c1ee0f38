#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>

#include "bridging_fixture.h"
#include "common/time_text.h"
#include "controller/base/log.h"
#include "controller/bridging/knx_discovery_server_component.h"
#include "http_test_peer.h"
#include "support/eventually.h"
#include "support/log_catcher.h"

namespace bridging_test {
namespace {

std::uint16_t FreeUDPPort() {
  ToolSocket probe;
  return probe.Port();
}

// Cache entries whose data is the entry's own name, so answers can be told apart.
void Fill(const BindingPtr& binding, const std::vector<std::string>& names) {
  std::unique_lock lock(binding->DiscoveryCacheMutex);
  for (const auto& name : names) {
    controller::KNXDiscoveryInfo entry;
    entry.DeviceName = name;
    // Fresh, so that the clean-up the controller's start runs leaves them alone.
    entry.Timestamp = common::FormatRFC3339(common::Clock::now());
    entry.IntervalSeconds = 60;
    entry.Data.assign(name.begin(), name.end());
    entry.DataSize = static_cast<int>(entry.Data.size());
    binding->DiscoveryCache[name] = std::move(entry);
  }
}

// Every datagram that arrives within quiet of the previous one.
std::vector<ToolSocket::Datagram> Drain(ToolSocket& tool, std::chrono::milliseconds quiet = 400ms) {
  tool.SetTimeout(quiet);
  std::vector<ToolSocket::Datagram> out;
  while (auto got = tool.Receive()) out.push_back(std::move(*got));
  return out;
}

std::multiset<std::string> Texts(const std::vector<ToolSocket::Datagram>& datagrams) {
  std::multiset<std::string> out;
  for (const auto& d : datagrams) out.emplace(d.Data.begin(), d.Data.end());
  return out;
}

class ResponderTest : public BridgingTest {
 protected:
  void SetUp() override {
    BridgingTest::SetUp();
    port_ = FreeUDPPort();
    controller_->SetKNXDiscoveryPort(port_);
    ASSERT_TRUE(controller_->Start());
    ASSERT_TRUE(controller_->KNXDiscoveryServer());
    ASSERT_TRUE(controller_->KNXDiscoveryServer()->IsRunning());
  }

  std::uint16_t port_ = 0;
};

// Another program holds the port when the controller starts: the failure is kept for the window,
// naming the port, and searches are answered once the port is free again.
TEST_F(BridgingTest, ResponderOnATakenPortSaysSoAndAnswersOnceThePortIsFree) {
  auto holder = std::make_unique<ToolSocket>();
  const std::uint16_t port = holder->Port();
  controller_->SetKNXDiscoveryPort(port);
  ASSERT_TRUE(controller_->Start());
  const BindingPtr one = Connect("dev-1");
  ASSERT_TRUE(one);
  Fill(one, {"a1"});

  const auto taken = controller_->DiscoveryResponderState();
  EXPECT_FALSE(taken.Running);
  EXPECT_EQ(taken.Port, port);
  EXPECT_THAT(taken.Error, testing::AllOf(testing::HasSubstr("0.0.0.0:" + std::to_string(port)),
                                          testing::HasSubstr("Address already in use")));

  holder.reset();
  ASSERT_TRUE(test_support::Eventually([&] {
    return controller_->DiscoveryResponderState().Running;
  })) << controller_->DiscoveryResponderState().Error;
  EXPECT_EQ(controller_->DiscoveryResponderState().Error, "");
  ToolSocket tool;
  tool.SendTo(port, knx_fixtures::Load("search_request"));
  EXPECT_EQ(Texts(Drain(tool, 1s)), (std::multiset<std::string>{"a1"}));
}

TEST_F(ResponderTest, OneSearchGetsEveryCachedResponseOfEveryBinding) {
  const BindingPtr one = Connect("dev-1");
  const BindingPtr two = Connect("dev-2");
  ASSERT_TRUE(one && two);
  Fill(one, {"a1", "a2"});
  Fill(two, {"b1", "b2", "b3"});
  {
    std::unique_lock lock(two->DiscoveryCacheMutex);
    two->DiscoveryCache["empty"] = {};
  }
  ToolSocket tool;
  tool.SendTo(port_, knx_fixtures::Load("search_request"));
  const auto answers = Drain(tool, 1s);
  EXPECT_EQ(Texts(answers), (std::multiset<std::string>{"a1", "a2", "b1", "b2", "b3"}));
  std::set<std::uint16_t> fromPorts;
  for (const auto& d : answers) fromPorts.insert(d.FromPort);
  EXPECT_EQ(fromPorts.size(), answers.size());
  EXPECT_FALSE(fromPorts.contains(port_));
}

TEST_F(ResponderTest, RequesterIsAnsweredOncePerSecond) {
  const BindingPtr one = Connect("dev-1");
  ASSERT_TRUE(one);
  Fill(one, {"a1"});
  const common::Bytes search = knx_fixtures::Load("search_request");
  ToolSocket tool;
  ToolSocket other;
  const auto first = std::chrono::steady_clock::now();
  tool.SendTo(port_, search);
  EXPECT_EQ(Drain(tool, 300ms).size(), 1u);
  std::this_thread::sleep_until(first + 500ms);
  ToolSocket elsewhere("127.0.0.2");
  tool.SendTo(port_, search);
  other.SendTo(port_, search);  // another port of the same address is the same requester
  elsewhere.SendTo(port_, search);
  EXPECT_EQ(Drain(elsewhere, 300ms).size(), 1u);
  EXPECT_TRUE(Drain(other, 300ms).empty());
  EXPECT_TRUE(Drain(tool, 300ms).empty());
  std::this_thread::sleep_until(first + 1200ms);
  tool.SendTo(port_, search);
  EXPECT_EQ(Drain(tool, 300ms).size(), 1u);
}

TEST_F(ResponderTest, OtherDatagramsAreIgnored) {
  const BindingPtr one = Connect("dev-1");
  ASSERT_TRUE(one);
  Fill(one, {"a1"});
  ToolSocket tool;
  tool.SendTo(port_, common::Bytes{0x06, 0x10, 0x02, 0x01, 0x00});
  tool.SendTo(port_, knx_fixtures::Load("description_request"));
  tool.SendTo(port_, knx_fixtures::Load("search_response"));
  EXPECT_TRUE(Drain(tool, 300ms).empty());
  tool.SendTo(port_, knx_fixtures::Load("search_request"));
  EXPECT_EQ(Drain(tool, 300ms).size(), 1u);
}

TEST_F(ResponderTest, EmptyCachesGiveNoAnswer) {
  ASSERT_TRUE(Connect("dev-1"));
  ToolSocket tool;
  tool.SendTo(port_, knx_fixtures::Load("search_request"));
  EXPECT_TRUE(Drain(tool, 300ms).empty());
}

TEST_F(ResponderTest, RandomDatagramsCrashNothing) {
  const BindingPtr one = Connect("dev-1");
  ASSERT_TRUE(one);
  Fill(one, {"a1"});
  knx_fixtures::Mutator mutator(3);
  std::mt19937 rng(5);
  {
    ToolSocket flood;
    for (int i = 0; i < 3000; ++i) {
      const auto& names = knx_fixtures::Names();
      common::Bytes frame = mutator.Mutate(knx_fixtures::Load(names[rng() % names.size()]));
      if (frame.size() >= 4 && frame[2] == 0x02 && frame[3] == 0x01) frame[3] = 0x03;
      flood.SendTo(port_, frame);
    }
  }
  EXPECT_TRUE(controller_->KNXDiscoveryServer()->IsRunning());
  // A full receive buffer may drop a search sent while the flood is still being worked off,
  // as UDP does; a tool asks again, and one of its searches is answered.
  ToolSocket tool;
  std::size_t answers = 0;
  for (int attempt = 0; attempt < 10 && answers == 0; ++attempt) {
    tool.SendTo(port_, knx_fixtures::Load("search_request"));
    answers = Drain(tool, 1100ms).size();
  }
  EXPECT_EQ(answers, 1u);
}

// A host on the LAN: a network namespace of its own, held by a process for as long as this
// lives. The far end of the veth pair lives in it, and the pair goes when the namespace goes, so
// the namespace must outlive every step of the test that uses the link.
class LanHost {
 public:
  LanHost()
      : holder_(::popen(
            "exec unshare -n setpriv --pdeathsig KILL sh -c 'echo $$; exec sleep infinity'", "r")) {
    if (holder_ == nullptr || std::fscanf(holder_, "%d", &pid_) != 1) pid_ = 0;
  }
  ~LanHost() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (holder_ != nullptr) ::pclose(holder_);
  }
  LanHost(const LanHost&) = delete;
  LanHost& operator=(const LanHost&) = delete;

  // Takes veth1 over as this host's 10.99.0.2.
  bool Attach() const {
    return pid_ > 0 && Shell("ip link set veth1 netns " + std::to_string(pid_) + " && " +
                             Inside("ip link set lo up && ip addr add 10.99.0.2/24 dev veth1 && "
                                    "ip link set veth1 up && ip route add 224.0.0.0/4 dev veth1"));
  }

  // The host's multicast search; the number of answers it got.
  int Search(std::uint16_t port) const {
    const std::string command =
        Inside("/usr/bin/python3 - 10.99.0.2 " + std::to_string(port) + " " +
               common::HexLower(knx_fixtures::Load("search_request"))) +
        " < " + std::string(TOVRA_TEST_SUPPORT_DIR) + "/lan_search.py";
    FILE* out = ::popen(command.c_str(), "r");
    if (out == nullptr) return -1;
    int answers = -1;
    if (std::fscanf(out, "%d", &answers) != 1) answers = -1;
    ::pclose(out);
    return answers;
  }

 private:
  std::string Inside(const std::string& command) const {
    return "nsenter -t " + std::to_string(pid_) + " -n sh -c '" + command + "'";
  }

  FILE* holder_;
  int pid_ = 0;
};

class LanResponderTest : public BridgingTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0 ||
        !Shell("command -v ip nsenter setpriv >/dev/null && test -x /usr/bin/python3")) {
      GTEST_SKIP() << "needs root, ip, nsenter, setpriv and /usr/bin/python3";
    }
    ASSERT_TRUE(
        Shell("ip link add veth0 type veth peer name veth1 && "
              "ip addr add 10.99.0.1/24 dev veth0 && ip link set veth0 up && "
              "ip route add 224.0.0.0/4 dev veth0"));
    ASSERT_TRUE(lan_.emplace().Attach());
    BridgingTest::SetUp();
    port_ = FreeUDPPort();
    controller_->SetKNXDiscoveryPort(port_);
    ASSERT_TRUE(controller_->Start());
  }

  std::optional<LanHost> lan_;
  std::uint16_t port_ = 0;
  const test_support::LogCatcher logs_{controller::Log()};
};

// Another host's search would learn every remote interface's name, serial number and MAC
// address, and a forged source would make the responder an amplifier: it gets nothing, while a
// tool on this host that searches on the same link is answered, from 127.0.0.1.
TEST_F(LanResponderTest, SearchFromAnotherHostIsNotAnswered) {
  const BindingPtr one = Connect("dev-1");
  ASSERT_TRUE(one);
  Fill(one, {"a1"});
  EXPECT_THAT(logs_.Text(), testing::Not(testing::HasSubstr("Failed to join multicast group")))
      << "one membership per interface";

  EXPECT_EQ(lan_->Search(port_), 0);
  EXPECT_TRUE(test_support::Eventually([&] {
    return logs_.Text().find("Not answering KNX SEARCH_REQUEST from 10.99.0.2:") !=
           std::string::npos;
  }));

  ToolSocket here("10.99.0.1");
  here.SendMulticast(port_, knx_fixtures::Load("search_request"));
  // The first answer may be slow on a loaded machine; only a second one is waited for briefly.
  here.SetTimeout(10s);
  const auto first = here.Receive();
  ASSERT_TRUE(first) << "no answer for a tool on this host";
  auto answers = Drain(here);
  answers.insert(answers.begin(), *first);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(Texts(answers), std::multiset<std::string>{"a1"});
  // Tools that read the interface's address from the sender find the one the answer names.
  EXPECT_EQ(answers[0].FromAddress, "127.0.0.1");
}

TEST(ResponderLifecycleTest, StartTwiceFailsStopIsFinal) {
  auto responder =
      controller::KNXDiscoveryServerComponent::NewKNXDiscoveryServerComponent({}, FreeUDPPort());
  EXPECT_THAT(responder->ID(), testing::StartsWith("knx-discovery-server-"));
  EXPECT_EQ(responder->Name(), "KNX Discovery Server");
  ASSERT_TRUE(responder->Start());
  const auto again = responder->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "KNX Discovery server: already started");
  EXPECT_TRUE(responder->Stop());
  EXPECT_FALSE(responder->IsRunning());
  EXPECT_TRUE(responder->Stop());
  EXPECT_FALSE(responder->Start());
}

}  // namespace
}  // namespace bridging_test
