// Connects, replacements, disconnects, relay ends, removals and clean-ups from many threads at
// once, while the relay reports interfaces every 0.1 s and a tool keeps tunnelling. No call may
// take longer than the watchdog allows, and at the end nothing runs that no binding owns.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "bridging_fixture.h"
#include "controller/bridging/udp_server_component.h"

namespace bridging_test {
namespace {

constexpr auto kChurn = 15s;
// A call slower than this is reported; one that has not returned after kFrozen is a freeze (a
// frozen call never returns, while a disconnect may legitimately wait up to 10 s for its
// binding's work on a machine loaded by the other tests).
constexpr auto kSlow = 5s;
constexpr auto kFrozen = 30s;
constexpr int kDevices = 3;

std::size_t Entries(const char* folder) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    (void)entry;
    ++n;
  }
  return n;
}

// Local ports of this process's UDP sockets on 127.0.0.1.
std::set<std::uint16_t> LoopbackUDPPorts() {
  std::set<std::string> inodes;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  std::set<std::uint16_t> ports;
  std::ifstream table("/proc/net/udp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (!inodes.contains(inode) || !local.starts_with("0100007F:")) continue;
    ports.insert(static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16)));
  }
  return ports;
}

// Fails the run, with the operation's name, when a call does not return: a frozen call would
// otherwise hang the test until ctest kills it.
class Watchdog {
 public:
  explicit Watchdog(std::size_t workers) : started_(workers), names_(workers) {
    for (auto& started : started_) started = 0;
    thread_ = std::thread([this] {
      std::vector<std::int64_t> reported(started_.size(), 0);
      while (!done_) {
        const auto now = Now();
        for (std::size_t i = 0; i < started_.size(); ++i) {
          const auto began = started_[i].load();
          if (began == 0) continue;
          if (now - began > Nanos(kFrozen)) {
            std::fprintf(stderr, "watchdog: %s has not returned after 30 s\n", names_[i].load());
            std::abort();
          }
          if (now - began > Nanos(kSlow) && reported[i] != began) {
            reported[i] = began;
            std::fprintf(stderr, "watchdog: %s is taking longer than 5 s\n", names_[i].load());
          }
        }
        std::this_thread::sleep_for(50ms);
      }
    });
  }
  ~Watchdog() {
    done_ = true;
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  template <typename F>
  void Run(std::size_t worker, const char* name, F&& call) {
    names_[worker] = name;
    started_[worker] = Now();
    call();
    started_[worker] = 0;
  }

 private:
  static std::int64_t Nanos(std::chrono::nanoseconds d) { return d.count(); }
  static std::int64_t Now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  std::vector<std::atomic<std::int64_t>> started_;
  std::vector<std::atomic<const char*>> names_;
  std::atomic<bool> done_ = false;
  std::thread thread_;
};

class BindingChurnTest : public BridgingTest {
 protected:
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(relay_.Port()); }

  std::vector<std::string> BindingIDs(bool onlyEnded = false) {
    std::vector<std::string> ids;
    for (const auto& b : controller_->ListActiveBindings()) {
      if (!onlyEnded || b["wss_client"] == "") ids.push_back(b["id"]);
    }
    return ids;
  }

  // Every registered component belongs to a binding of the table, and every local server in the
  // lifecycle manager stands in a cache; the sockets open on loopback are exactly the cached ones.
  std::string Orphans() {
    std::set<std::string> owned;
    std::set<std::uint16_t> cachedPorts;
    for (const auto& b : controller_->ListActiveBindings()) {
      if (b["wss_client"] != "") owned.insert(b["wss_client"].get<std::string>());
      const auto cache = controller_->GetKNXDiscoveryCache(b["id"].get<std::string>());
      if (!cache) continue;
      for (const auto& [key, entry] : *cache) {
        if (!entry.UDPServer) continue;
        owned.insert(entry.UDPServer->ID());
        cachedPorts.insert(entry.UDPServer->Port());
      }
    }
    std::string orphans;
    for (const auto& [id, status] : controller_->LifecycleManager().ListComponents()) {
      if (!owned.contains(id)) orphans += " component " + id + " (" + status + ")";
    }
    for (const std::uint16_t port : LoopbackUDPPorts()) {
      if (!cachedPorts.contains(port)) orphans += " socket 127.0.0.1:" + std::to_string(port);
    }
    return orphans;
  }
};

TEST_F(BindingChurnTest, NothingFreezesAndNothingIsLeftOver) {
  // One binding up and down first, so that the pools that live for the process exist already.
  ASSERT_TRUE(Connect("warm-up"));
  for (const auto& id : BindingIDs()) ASSERT_TRUE(controller_->DisconnectFromRelay(id));
  const std::size_t threadsBefore = Entries("/proc/self/task");
  const std::size_t fdsBefore = Entries("/proc/self/fd");

  std::atomic<bool> stop = false;
  std::atomic<std::int64_t> iat = 2000;
  std::atomic<int> connects = 0;
  std::atomic<int> serversSeen = 0;
  enum Worker : std::size_t {
    kReporter,
    kConnectA,
    kConnectB,
    kDisconnect,
    kRelayEnd,
    kRemove,
    kCleanup,
    kReports,
    kTool,
    kWorkers
  };
  {
    Watchdog watchdog(kWorkers);
    std::vector<std::thread> workers;
    const auto every = [&](Worker worker, std::chrono::milliseconds pause, auto step) {
      workers.emplace_back([&, worker, pause, step] {
        std::mt19937 random(static_cast<unsigned>(worker) + 1);
        while (!stop) {
          step(random);
          std::this_thread::sleep_for(pause);
        }
      });
    };

    // Three interfaces per home; the third is reported only every other 3 s, so that it goes
    // stale and the clean-up stops its servers now and then.
    const auto begin = std::chrono::steady_clock::now();
    every(kReporter, 100ms, [&](std::mt19937&) {
      const bool third = (std::chrono::steady_clock::now() - begin) / 3s % 2 == 0;
      watchdog.Run(kReporter, "relay report", [&] {
        for (int i = 0; i < (third ? 3 : 2); ++i) {
          const auto response =
              SearchResponse("Churn " + std::to_string(i), static_cast<std::uint8_t>(0x10 + i));
          relay_.Send(wss_client::BuildFrame(wss_client::MessageTypeKNXDiscovery,
                                             DiscoveryItem(response, 1)));
        }
      });
    });
    for (Worker worker : {kConnectA, kConnectB}) {
      every(worker, 150ms, [&, worker](std::mt19937& random) {
        const std::string device = "dev-" + std::to_string(random() % kDevices);
        watchdog.Run(worker, "ConnectToRelay", [&] {
          if (controller_->ConnectToRelay(MakeToken(URL(), device, ++iat), false)) ++connects;
        });
      });
    }
    every(kDisconnect, 400ms, [&](std::mt19937& random) {
      const auto ids = BindingIDs();
      if (ids.empty()) return;
      watchdog.Run(kDisconnect, "DisconnectFromRelay",
                   [&] { (void)controller_->DisconnectFromRelay(ids[random() % ids.size()]); });
    });
    every(kRelayEnd, 1300ms, [&](std::mt19937&) {
      watchdog.Run(kRelayEnd, "relay end", [&] {
        relay_.Send(
            wss_client::BuildFrame(wss_client::MessageTypeDisconnect, common::AsBytes("churn")));
      });
    });
    every(kRemove, 300ms, [&](std::mt19937& random) {
      const auto ended = BindingIDs(true);
      watchdog.Run(kRemove, "remove bindings", [&] {
        if (!ended.empty() && random() % 2 == 0) {
          (void)controller_->CleanupSpecificBinding(ended[random() % ended.size()]);
        } else {
          (void)controller_->CleanupDisconnectedBindings();
        }
      });
    });
    every(kCleanup, 50ms, [&](std::mt19937&) {
      watchdog.Run(kCleanup, "discovery clean-up",
                   [&] { controller_->cleanupStaleDiscoveryCache(); });
    });
    every(kReports, 20ms, [&](std::mt19937&) {
      watchdog.Run(kReports, "reports", [&] {
        for (const auto& id : BindingIDs()) {
          (void)controller_->GetBindingDetails(id);
          (void)controller_->GetRunningUDPServersForBinding(id);
        }
      });
    });
    // The tool tunnels to whichever local servers run, from a few source ports.
    std::vector<std::unique_ptr<ToolSocket>> tools;
    for (int i = 0; i < 3; ++i) tools.push_back(std::make_unique<ToolSocket>());
    const common::Bytes connectRequest = knx_fixtures::Load("connect_request_tunnel");
    const common::Bytes tunnelling = knx_fixtures::Load("tunnelling_request_from_client");
    every(kTool, 5ms, [&](std::mt19937& random) {
      watchdog.Run(kTool, "tool frames", [&] {
        for (const auto& id : BindingIDs()) {
          const auto cache = controller_->GetKNXDiscoveryCache(id);
          if (!cache) continue;
          for (const auto& [key, entry] : *cache) {
            if (!entry.UDPServer) continue;
            ++serversSeen;
            const auto& tool = tools[random() % tools.size()];
            tool->SendTo(entry.UDPServer->Port(), random() % 4 == 0 ? connectRequest : tunnelling);
          }
        }
      });
    });

    std::this_thread::sleep_for(kChurn);
    stop = true;
    for (auto& worker : workers) worker.join();
  }
  EXPECT_GT(connects.load(), 0);
  EXPECT_GT(serversSeen.load(), 0) << "the tool never found a local server to tunnel to";

  // Reports still on their way settle within the discovery watch; then nothing is orphaned.
  std::string orphans;
  EXPECT_TRUE(relay_.WaitFor([&] { return (orphans = Orphans()).empty(); }, 35s)) << orphans;

  for (const auto& id : BindingIDs()) (void)controller_->DisconnectFromRelay(id);
  EXPECT_TRUE(controller_->ListActiveBindings().empty());
  EXPECT_TRUE(controller_->LifecycleManager().ListComponents().empty());
  EXPECT_TRUE(relay_.WaitFor([&] { return relay_.OpenSessions() == 0; }, 10s));
  std::size_t threads = 0;
  std::size_t fds = 0;
  EXPECT_TRUE(relay_.WaitFor(
      [&] {
        threads = Entries("/proc/self/task");
        fds = Entries("/proc/self/fd");
        return threads <= threadsBefore && fds <= fdsBefore;
      },
      10s))
      << "threads " << threads << " (before " << threadsBefore << "), descriptors " << fds
      << " (before " << fdsBefore << ")";
}

}  // namespace
}  // namespace bridging_test
