/*
 * Drives LifecycleManager with FakeComponents whose Start can fail a set number of times, throw,
 * or hold on a condition variable until released. Each test checks statuses, failure details,
 * returned errors and the exact log messages. SetUp points the package log at a LineCapture, which
 * keeps only the message of each JSON line, and TearDown puts standard output back. Starts run off
 * the calling thread, so most checks poll with Eventually, and a held Start lets a test put a
 * stop, unregister or shutdown in the middle of it. The last tests raise SIGHUP and SIGTERM and
 * read the default standard-output log.
 */
#include "lifecyclemanager/lifecycle_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/time_text.h"
#include "glog/line_pipeline.h"
#include "lifecyclemanager/errors.h"
#include "lifecyclemanager/log.h"
#include "support/eventually.h"

namespace lifecyclemanager {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

// A component whose starts fail a given number of times, optionally blocking until released.
class FakeComponent : public Component {
 public:
  // failures is how many of the first starts fail: with 7, starts 1 to 7 return "start n failed"
  // and start 8 succeeds.
  explicit FakeComponent(std::string id, int failures = 0)
      : id_(std::move(id)), failures_(failures) {}

  std::string ID() const override { return id_; }
  std::string Name() const override { return "fake-" + id_; }
  bool IsRunning() const override { return running_; }

  // starts_ is counted before the throw and before blocking, so a thrown or held start is still
  // seen; n fixes which attempt this is.
  common::Status Start() override {
    const int n = ++starts_;
    // Throws an int rather than a std::exception, which the manager reports as an unknown
    // exception.
    if (throw_) throw 42;
    {
      std::unique_lock lock(mu_);
      // entered_ is set before waiting and never cleared, so WaitEntered returns once any start
      // has reached this point.
      entered_ = true;
      cv_.notify_all();
      cv_.wait(lock, [this] { return !block_; });
    }
    if (n <= failures_) return common::Fail(common::Errorf("start {} failed", n));
    // With report_running_ false, the start succeeds yet IsRunning stays false, which the manager
    // logs as stopped normally.
    running_ = report_running_;
    return {};
  }
  // stops_ counts every call, including calls that throw or fail.
  common::Status Stop() override {
    ++stops_;
    if (throw_) throw 42;
    // Cleared before the failure return, so a failing Stop still leaves the component not running;
    // the tests expect status stopped in that case.
    running_ = false;
    if (fail_stop_) return common::Fail(common::Error("stop failed"));
    return {};
  }

  // Must be called before the start it should hold, because Start waits while block_ is set.
  void Block() {
    std::lock_guard guard(mu_);
    block_ = true;
  }
  // Wakes a held Start, which then returns its result as usual.
  void Release() {
    std::lock_guard guard(mu_);
    block_ = false;
    cv_.notify_all();
  }
  void WaitEntered() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return entered_; });
  }

  // These are read by tests while the manager's threads start and stop the component, hence
  // atomic.
  std::atomic<int> starts_ = 0;
  std::atomic<int> stops_ = 0;
  std::atomic<bool> running_ = false;
  // Plain flags that tests set before the call they shape.
  bool report_running_ = true;
  bool fail_stop_ = false;
  bool throw_ = false;

 private:
  std::string id_;
  int failures_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool block_ = false;
  bool entered_ = false;
};

// A log writer that keeps only the message field of each JSON line, with an empty string for lines
// that have none. Its mutex is needed because the manager also logs from its worker threads.
class LineCapture : public glog::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard guard(mu_);
    messages_.push_back(nlohmann::json::parse(data).value("message", ""));
  }
  // Returns a copy, so callers can scan it while more lines arrive.
  std::vector<std::string> Messages() {
    std::lock_guard guard(mu_);
    return messages_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> messages_;
};

using test_support::Eventually;

class LifecycleManagerTest : public testing::Test {
 protected:
  // Log() is shared by every manager in the process; sending it back to standard output in
  // TearDown lets LifecycleLogTest read it there.
  void SetUp() override { Log().SetOutput(lines_); }
  void TearDown() override { Log().SetOutput(glog::StdoutWriter()); }

  // value() throws for an unregistered id, so this is only called with registered ids.
  ComponentStatus Status(const std::string& id) { return manager_.GetComponentStatus(id).value(); }

  std::shared_ptr<LineCapture> lines_ = std::make_shared<LineCapture>();
  // The constructor's duration bounds how long Shutdown waits for components; a later test uses
  // 100ms to reach that limit.
  LifecycleManager manager_{2s};
};

TEST_F(LifecycleManagerTest, RegistrationFillsDefaultsAndReplacesSameId) {
  auto first = std::make_shared<FakeComponent>("c1", 1);
  // Empty policy, MaxRestarts 0 and a zero delay. The scheduled line shows the defaults filled in:
  // a 5s delay, a restart under the empty policy, and attempt 1/0 because 0 sets no limit.
  manager_.RegisterComponent({first, "", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("c1"));
  const std::string scheduled = "Scheduling restart of component fake-c1 (c1) in 5s (attempt 1/0)";
  // The restart is announced just after the failure is recorded, outside the manager's lock.
  ASSERT_TRUE(Eventually([&] {
    // The restart is announced exactly once, and the 5s delay keeps the restart itself out of the
    // test.
    return Status("c1") == kStatusFailed && std::ranges::count(lines_->Messages(), scheduled) == 1;
  }));

  auto second = std::make_shared<FakeComponent>("c1");
  // Registering the same id replaces the entry: the new component, status stopped, and a failure
  // count back at 0.
  manager_.RegisterComponent({second, "never", 0, 0ns});
  EXPECT_EQ(manager_.GetComponent("c1"), second);
  EXPECT_EQ(Status("c1"), kStatusStopped);
  EXPECT_EQ(manager_.GetFailureDetails("c1").FailureCount, 0);

  // A null component is only logged as a warning, and the list keeps its one entry.
  manager_.RegisterComponent({nullptr, "", 0, 0ns});
  const auto messages = lines_->Messages();
  EXPECT_THAT(messages, testing::Contains("Warning: Attempted to register nil component"));
  EXPECT_EQ(manager_.ListComponents().size(), 1u);
}

TEST_F(LifecycleManagerTest, MaxRestartsFiveGivesSixStarts) {
  auto c = std::make_shared<FakeComponent>("c", 100);
  // One first start plus 5 restarts makes 6 starts, all failing since failures is 100, so the last
  // error is the one from start 6.
  manager_.RegisterComponent({c, kRestartOnFail, 5, 1ms});
  ASSERT_TRUE(manager_.StartComponent("c"));
  ASSERT_TRUE(Eventually([&] {
    return testing::Value(lines_->Messages(),
                          testing::Contains(testing::StartsWith("Max restart")));
  }));
  EXPECT_EQ(c->starts_, 6);
  EXPECT_EQ(Status("c"), kStatusFailed);
  const FailureDetails failure = manager_.GetFailureDetails("c");
  ASSERT_TRUE(failure.LastError.has_value());
  EXPECT_EQ(failure.LastError->Message(), "start 6 failed");
  EXPECT_EQ(manager_.GetComponentError("c").value()->Message(), "start 6 failed");

  std::vector<std::string> schedule;
  for (const auto& m : lines_->Messages()) {
    if (m.starts_with("Scheduling restart") || m.starts_with("Max restart")) schedule.push_back(m);
  }
  // Attempts 1 to 5 are announced with the delay as given (1ms), then the limit line, and no sixth
  // restart is scheduled.
  EXPECT_THAT(schedule,
              ElementsAre("Scheduling restart of component fake-c (c) in 1ms (attempt 1/5)",
                          "Scheduling restart of component fake-c (c) in 1ms (attempt 2/5)",
                          "Scheduling restart of component fake-c (c) in 1ms (attempt 3/5)",
                          "Scheduling restart of component fake-c (c) in 1ms (attempt 4/5)",
                          "Scheduling restart of component fake-c (c) in 1ms (attempt 5/5)",
                          "Max restart attempts (5) reached for component fake-c (c)"));
}

struct PolicyCase {
  std::string policy;
  int expected_starts;
};

class RestartPolicyTest : public LifecycleManagerTest,
                          public testing::WithParamInterface<PolicyCase> {};

// MaxRestarts 0: seven failures in a row are all restarted, and the success after them does
// not reset the failure count.
TEST_P(RestartPolicyTest, RestartsOnlyForKnownPolicies) {
  auto c = std::make_shared<FakeComponent>("p", 7);
  // With a restarting policy, MaxRestarts 0 and 1ms, the 7 failures are followed by an eighth,
  // successful start.
  manager_.RegisterComponent({c, GetParam().policy, 0, 1ms});
  ASSERT_TRUE(manager_.StartComponent("p"));
  ASSERT_TRUE(Eventually([&] { return c->starts_ >= GetParam().expected_starts; }));
  // Waits a little past the expected count, then checks that no further start came.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(c->starts_, GetParam().expected_starts);
  // Only the restarting policies reach 8 starts; the others stop after one failed start with a
  // count of 1.
  const bool restarted = GetParam().expected_starts == 8;
  // starts_ rises inside Start before the manager writes the outcome, so the check waits for the
  // status to leave starting.
  ASSERT_TRUE(Eventually([&] { return Status("p") != kStatusStarting; }));
  EXPECT_EQ(Status("p"), restarted ? kStatusRunning : kStatusFailed);
  EXPECT_EQ(manager_.GetFailureDetails("p").FailureCount, restarted ? 7 : 1);
}

// The empty policy restarts like always and on-fail, while the policy name is matched by case, so
// Always gets no restart.
INSTANTIATE_TEST_SUITE_P(Policies, RestartPolicyTest,
                         testing::Values(PolicyCase{"always", 8}, PolicyCase{"on-fail", 8},
                                         PolicyCase{"", 8}, PolicyCase{"never", 1},
                                         PolicyCase{"Always", 1}));

TEST_F(LifecycleManagerTest, StartOutcomesSetStatus) {
  auto running = std::make_shared<FakeComponent>("r");
  auto quiet = std::make_shared<FakeComponent>("q");
  quiet->report_running_ = false;
  manager_.RegisterComponent({running, "", 0, 0ns});
  manager_.RegisterComponent({quiet, "", 0, 0ns});
  // The Start of q succeeds but reports not running, so its status becomes stopped rather than
  // running.
  manager_.StartAll();
  ASSERT_TRUE(
      Eventually([&] { return Status("r") == kStatusRunning && Status("q") == kStatusStopped; }));

  // A second start of a running component fails with ErrAlreadyRunning, wrapped with the id.
  const auto again = manager_.StartComponent("r");
  ASSERT_FALSE(again);
  EXPECT_TRUE(common::Is(again.error(), ErrAlreadyRunning));
  EXPECT_EQ(again.error().Message(), "component r is already running or starting: already running");

  // An unknown id gives ErrNotFound from StartComponent and an empty result from each lookup, stop
  // and unregister.
  const auto missing = manager_.StartComponent("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(common::Is(missing.error(), ErrNotFound));
  EXPECT_EQ(missing.error().Message(), "component with ID nope is not registered: not found");
  EXPECT_FALSE(manager_.GetComponentStatus("nope"));
  EXPECT_FALSE(manager_.GetComponentError("nope"));
  EXPECT_FALSE(manager_.StopComponent("nope"));
  EXPECT_FALSE(manager_.UnregisterComponent("nope"));
}

TEST_F(LifecycleManagerTest, StopSemantics) {
  auto c = std::make_shared<FakeComponent>("s");
  manager_.RegisterComponent({c, "", 0, 0ns});
  EXPECT_TRUE(manager_.StopComponent("s"));  // stopped: Stop is not called
  EXPECT_EQ(c->stops_, 0);

  ASSERT_TRUE(manager_.StartComponent("s"));
  ASSERT_TRUE(Eventually([&] { return Status("s") == kStatusRunning; }));
  // The error from Stop comes back unchanged, yet the status is stopped and Stop ran once.
  c->fail_stop_ = true;
  const auto stopped = manager_.StopComponent("s");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "stop failed");
  EXPECT_EQ(Status("s"), kStatusStopped);
  EXPECT_EQ(c->stops_, 1);
}

TEST_F(LifecycleManagerTest, LogLinesOfALifecycle) {
  auto c = std::make_shared<FakeComponent>("l");
  auto quiet = std::make_shared<FakeComponent>("q");
  quiet->report_running_ = false;
  auto failing = std::make_shared<FakeComponent>("f", 1);
  manager_.RegisterComponent({c, "", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("l"));
  ASSERT_TRUE(Eventually([&] { return Status("l") == kStatusRunning; }));
  ASSERT_TRUE(manager_.UnregisterComponent("l"));  // running: stopped first
  EXPECT_EQ(c->stops_, 1);
  // These are the exact lines of one register, start and unregister cycle; unregistering a running
  // component logs its stop in between.
  EXPECT_THAT(
      lines_->Messages(),
      ElementsAre("Registered component fake-l (l)", "Starting component fake-l (l)",
                  "Component fake-l (l) started successfully", "Stopping component fake-l (l)",
                  "Component fake-l (l) stopped successfully",
                  "Unregistered component fake-l (l)"));

  manager_.RegisterComponent({quiet, "", 0, 0ns});
  manager_.RegisterComponent({failing, "never", 0, 0ns});
  // Before any failure, the error lookup succeeds and holds no error.
  EXPECT_EQ(manager_.GetComponentError("f").value(), std::nullopt);
  ASSERT_TRUE(manager_.StartComponent("q"));
  ASSERT_TRUE(manager_.StartComponent("f"));
  // q succeeded without running, and f failed under the never policy, so it gets no restart.
  ASSERT_TRUE(
      Eventually([&] { return Status("q") == kStatusStopped && Status("f") == kStatusFailed; }));
  ASSERT_TRUE(Eventually([&] {
    return testing::Value(
        lines_->Messages(),
        testing::Contains("Component fake-f (f) failed to start: start 1 failed"));
  }));
  EXPECT_THAT(lines_->Messages(), testing::Contains("Component fake-q (q) stopped normally"));
  const FailureDetails failure = manager_.GetFailureDetails("f");
  EXPECT_EQ(failure.FailureCount, 1);
  // The failure time is set together with the failure count.
  EXPECT_FALSE(common::IsZero(failure.LastFailureTime));
  EXPECT_EQ(manager_.GetComponentError("f").value()->Message(), "start 1 failed");
}

TEST_F(LifecycleManagerTest, FailingStopKeepsComponentRegistered) {
  auto c = std::make_shared<FakeComponent>("k");
  manager_.RegisterComponent({c, "", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("k"));
  ASSERT_TRUE(Eventually([&] { return Status("k") == kStatusRunning; }));
  c->fail_stop_ = true;
  const auto unregistered = manager_.UnregisterComponent("k");
  ASSERT_FALSE(unregistered);
  // The error from Stop is wrapped, and the component stays registered, now with status stopped.
  EXPECT_EQ(unregistered.error().Message(), "stop component during unregister: stop failed");
  EXPECT_EQ(manager_.GetComponent("k"), c);
  EXPECT_EQ(Status("k"), kStatusStopped);
  EXPECT_THAT(lines_->Messages(),
              testing::Contains("Error stopping component fake-k (k): stop failed"));
  // Stopped now: the second attempt deletes it without another Stop.
  EXPECT_TRUE(manager_.UnregisterComponent("k"));
  EXPECT_EQ(c->stops_, 1);
  EXPECT_EQ(manager_.GetComponent("k"), nullptr);
}

TEST_F(LifecycleManagerTest, StartAllAndStopAllGoOnAfterErrors) {
  auto a = std::make_shared<FakeComponent>("a");
  auto b = std::make_shared<FakeComponent>("b");
  auto idle = std::make_shared<FakeComponent>("i");
  idle->report_running_ = false;
  manager_.RegisterComponent({a, "", 0, 0ns});
  manager_.RegisterComponent({b, "", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("a"));
  ASSERT_TRUE(Eventually([&] { return Status("a") == kStatusRunning; }));
  manager_.RegisterComponent({idle, "", 0, 0ns});
  // a is already running, so StartAll logs its error and goes on with b and i without starting a
  // again.
  manager_.StartAll();
  ASSERT_TRUE(Eventually([&] {
    return Status("b") == kStatusRunning && Status("i") == kStatusStopped && idle->starts_ == 1;
  }));
  EXPECT_EQ(a->starts_, 1);
  EXPECT_THAT(lines_->Messages(), testing::Contains("Starting all 3 components"));
  EXPECT_THAT(lines_->Messages(),
              testing::Contains("Failed to start component a: component a is already running "
                                "or starting: already running"));

  a->fail_stop_ = true;
  // The failing Stop of a is logged, StopAll still stops b, and i is skipped because it is already
  // stopped.
  manager_.StopAll();
  EXPECT_THAT(lines_->Messages(), testing::Contains("Stopping all 3 components"));
  EXPECT_THAT(lines_->Messages(),
              testing::Contains("Error when stopping component a: stop failed"));
  EXPECT_EQ(b->stops_, 1);
  EXPECT_EQ(idle->stops_, 0);  // already stopped
  // Every component ends stopped, a included, despite its failing Stop.
  EXPECT_THAT(manager_.ListComponents(),
              ElementsAre(testing::Pair("a", kStatusStopped), testing::Pair("b", kStatusStopped),
                          testing::Pair("i", kStatusStopped)));
}

// Whatever a component throws is recorded as a failure; the process goes on.
TEST_F(LifecycleManagerTest, ThrowingComponentIsAFailureNotACrash) {
  auto c = std::make_shared<FakeComponent>("t");
  c->throw_ = true;
  // The policy is never, so the start that throws is not restarted.
  manager_.RegisterComponent({c, "never", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("t"));
  ASSERT_TRUE(Eventually([&] { return Status("t") == kStatusFailed; }));
  EXPECT_EQ(manager_.GetComponentError("t").value()->Message(),
            "PANIC RECOVERED in start: unknown exception");
  // Stopping this failed component still calls Stop, which throws too: the error is returned and
  // the status becomes stopped.
  const auto stopped = manager_.StopComponent("t");
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().Message(), "PANIC RECOVERED in stop: unknown exception");
  EXPECT_EQ(Status("t"), kStatusStopped);
}

TEST_F(LifecycleManagerTest, UnregisterDuringPendingRestartStartsNothing) {
  auto c = std::make_shared<FakeComponent>("u", 100);
  // With always and a 100ms delay, the first failure schedules a restart that is still pending at
  // the unregister.
  manager_.RegisterComponent({c, "always", 0, 100ms});
  ASSERT_TRUE(manager_.StartComponent("u"));
  ASSERT_TRUE(Eventually([&] { return Status("u") == kStatusFailed; }));
  ASSERT_TRUE(manager_.UnregisterComponent("u"));
  EXPECT_EQ(c->stops_, 0);  // a failed component is deleted without a stop
  ASSERT_TRUE(Eventually([&] {
    // The pending restart fires after the unregister and fails with not found, so starts_ stays 1.
    return testing::Value(lines_->Messages(),
                          testing::Contains("Failed to restart component u: component with ID u "
                                            "is not registered: not found"));
  }));
  EXPECT_EQ(c->starts_, 1);
}

TEST_F(LifecycleManagerTest, WorkerOfUnregisteredComponentWritesNoStatus) {
  auto c = std::make_shared<FakeComponent>("w");
  // Blocking before the start holds Start after starts_ and entered_ are set, so after WaitEntered
  // the unregister lands mid-start.
  c->Block();
  manager_.RegisterComponent({c, "", 0, 0ns});
  ASSERT_TRUE(manager_.StartComponent("w"));
  c->WaitEntered();
  // Unregistering a starting component stops it first.
  ASSERT_TRUE(manager_.UnregisterComponent("w"));
  EXPECT_EQ(c->stops_, 1);
  // The held Start now returns success and sets running_ true; since only Stop clears it, the
  // check below needs a second Stop after the start returns.
  c->Release();
  ASSERT_TRUE(Eventually([&] {
    return testing::Value(lines_->Messages(),
                          testing::Contains("Component fake-w (w) was stopped while it started"));
  }));
  EXPECT_FALSE(c->running_) << "the start that the unregister overtook leaves nothing running";
  EXPECT_TRUE(manager_.ListComponents().empty());
  EXPECT_THAT(lines_->Messages(),
              testing::Not(testing::Contains(testing::HasSubstr("started successfully"))));
}

// A stop that comes while Start runs finds nothing running yet; it still wins, whether the start
// then succeeds (the component is stopped again) or fails (no restart is scheduled).
TEST_F(LifecycleManagerTest, StopDuringStartWins) {
  for (const int failures : {0, 1}) {
    SCOPED_TRACE(failures == 0 ? "start succeeds" : "start fails");
    // A new id each round, because captured lines accumulate and the message check must match this
    // round's component.
    const std::string id = "d" + std::to_string(failures);
    auto c = std::make_shared<FakeComponent>(id, failures);
    c->Block();
    manager_.RegisterComponent({c, "always", 0, 1ms});
    ASSERT_TRUE(manager_.StartComponent(id));
    c->WaitEntered();
    ASSERT_TRUE(manager_.StopComponent(id));
    c->Release();
    ASSERT_TRUE(Eventually([&] {
      return testing::Value(
          lines_->Messages(),
          testing::Contains("Component fake-" + id + " (" + id + ") was stopped while it started"));
    }));
    EXPECT_FALSE(c->running_);
    EXPECT_EQ(Status(id), kStatusStopped);
    EXPECT_EQ(c->starts_, 1);
    // Checked over both rounds: with failures 1, the failed start would otherwise schedule a
    // restart under always.
    EXPECT_THAT(lines_->Messages(),
                testing::Not(testing::Contains(testing::HasSubstr("Scheduling restart"))));
  }
}

// A stop during the restart delay cancels the restart.
TEST_F(LifecycleManagerTest, StopDuringRestartDelayStartsNothing) {
  auto c = std::make_shared<FakeComponent>("r", 100);
  // Long enough that the stop below comes first even on a loaded machine.
  manager_.RegisterComponent({c, "always", 0, 2s});
  ASSERT_TRUE(manager_.StartComponent("r"));
  ASSERT_TRUE(Eventually([&] { return Status("r") == kStatusFailed; }));
  // The stop lands within the 2s delay; when the delay ends, the restart finds the component
  // stopped, logs that and starts nothing.
  ASSERT_TRUE(manager_.StopComponent("r"));
  ASSERT_TRUE(Eventually([&] {
    return testing::Value(lines_->Messages(),
                          testing::Contains("Failed to restart component r: component r was "
                                            "stopped since the restart was scheduled"));
  }));
  EXPECT_EQ(c->starts_, 1);
  EXPECT_EQ(Status("r"), kStatusStopped);
}

TEST_F(LifecycleManagerTest, ShutdownTimesOutOnBlockedStartAndRunsOnce) {
  // A 100ms shutdown wait, so the held start makes Shutdown time out quickly.
  LifecycleManager manager{100ms};
  auto c = std::make_shared<FakeComponent>("b");
  c->Block();
  manager.RegisterComponent({c, "", 0, 0ns});
  ASSERT_TRUE(manager.StartComponent("b"));
  c->WaitEntered();

  auto waiter = std::async(std::launch::async, [&] { manager.WaitForShutdown(); });
  // Shutdown reports success after the timeout, logs it and releases WaitForShutdown.
  EXPECT_TRUE(manager.Shutdown());
  EXPECT_EQ(waiter.wait_for(1s), std::future_status::ready);
  EXPECT_THAT(lines_->Messages(), testing::Contains("Timeout waiting for components to shut down"));
  // Shutdown runs only once; the second call fails.
  const auto second = manager.Shutdown();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "manager is already shut down");
  // Lets the held Start return before c and manager go out of scope.
  c->Release();
}

TEST_F(LifecycleManagerTest, ShutdownCancelsPendingRestart) {
  auto c = std::make_shared<FakeComponent>("x", 100);
  // A 10s restart delay, still pending when Shutdown is called.
  manager_.RegisterComponent({c, "always", 0, 10s});
  ASSERT_TRUE(manager_.StartComponent("x"));
  ASSERT_TRUE(Eventually([&] { return Status("x") == kStatusFailed; }));
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(manager_.Shutdown());
  // Shutdown returns well before the delay would end, and the restart never runs.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_THAT(lines_->Messages(), testing::Contains("All components shut down gracefully"));
  EXPECT_EQ(c->starts_, 1);
}

TEST_F(LifecycleManagerTest, HangupShutsDownAndKeepsTheProcess) {
  LifecycleManager manager{1s};
  auto c = std::make_shared<FakeComponent>("h");
  manager.RegisterComponent({c, "", 0, 0ns});
  ASSERT_TRUE(manager.StartComponent("h"));
  ASSERT_TRUE(Eventually([&] { return c->running_.load(); }));
  // Handlers are installed once the component is running, so the hangup finds one component to
  // stop.
  manager.SetupSignalHandling();
  auto waiter = std::async(std::launch::async, [&] { manager.WaitForShutdown(); });
  // SIGHUP shuts the manager down: the waiter is released and Stop runs once, yet the test process
  // goes on.
  ASSERT_EQ(std::raise(SIGHUP), 0);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(c->stops_, 1);
  EXPECT_THAT(lines_->Messages(), testing::Contains("Received signal hangup, initiating shutdown"));

  // A second hangup reaches a manager that is already shut down; the error is logged and is not
  // fatal.
  ASSERT_EQ(std::raise(SIGHUP), 0);
  EXPECT_TRUE(Eventually([&] {
    return testing::Value(lines_->Messages(),
                          testing::Contains("Error during shutdown: manager is already shut down"));
  }));
}

TEST(LifecycleManagerDeathTest, TerminateExitsWithStatusZero) {
  // This runs in a child process: SIGTERM must end it with status 0 within 5s, otherwise _Exit(3)
  // gives a status the matcher rejects.
  EXPECT_EXIT(
      {
        LifecycleManager manager{1s};
        manager.SetupSignalHandling();
        std::raise(SIGTERM);
        std::this_thread::sleep_for(5s);
        std::_Exit(3);
      },
      testing::ExitedWithCode(0), "");
}

// The package's logger writes to standard output unless redirected: one JSON object per line.
TEST(LifecycleLogTest, DebugLineOnStandardOutput) {
  // before and after bracket the registration, and the logged time must format equal to one of
  // them.
  const auto before = common::Clock::now();
  testing::internal::CaptureStdout();
  // Not in the fixture, so the log goes to standard output, where the registration appears at
  // debug level.
  LifecycleManager manager;
  manager.RegisterComponent({std::make_shared<FakeComponent>("o"), "", 0, 0ns});
  // Flushes the log pipeline so that the line is in the captured output.
  glog::Flush();
  const std::string out = testing::internal::GetCapturedStdout();
  const auto after = common::Clock::now();

  const std::string head = R"({"level":"debug","logger":"lifecyclemanager","time":")";
  const std::string tail = R"x(","message":"Registered component fake-o (o)"})x"
                           "\n";
  // Other threads of this process (signal watchers of earlier tests) may log meanwhile.
  std::string line;
  // Walks the output one newline-terminated line at a time and keeps the last line ending in tail,
  // skipping lines from other threads.
  for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
    if (out.substr(at, end + 1 - at).ends_with(tail)) line = out.substr(at, end + 1 - at);
  }
  ASSERT_TRUE(line.starts_with(head)) << out;
  // The timestamp is whatever lies between head and tail.
  const std::string time = line.substr(head.size(), line.size() - head.size() - tail.size());
  EXPECT_TRUE(time == common::FormatRFC3339(before) || time == common::FormatRFC3339(after))
      << time;
}

}  // namespace
}  // namespace lifecyclemanager
