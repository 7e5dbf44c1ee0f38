/*
 * Runs registered components: it starts each one on a detached worker thread, stops it on the
 * caller's thread, records status and failures, and restarts by policy. All shared data lives in
 * State, held by shared_ptr so that workers and the signal watcher keep it alive. Its shared_mutex
 * guards every map, and it is released around each call of Start or Stop. One growing counter
 * stamps stops, registrations and starts, so a late worker can tell whether a stop or a newer
 * start overtook it. Shutdown stops everything, ends restart waits, waits for workers within a
 * bound, then releases WaitForShutdown.
 */
#include "lifecyclemanager/lifecycle_manager.h"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/latch.h"
#include "common/time_text.h"
#include "common/wait_group.h"
#include "glog/tracker.h"
#include "lifecyclemanager/errors.h"
#include "lifecyclemanager/log.h"
#include "lifecyclemanager/signal_watcher.h"

namespace lifecyclemanager {

const glog::Logger& Log() {
  // Never destroyed: pool tasks may still log while the process exits.
  static const glog::Logger& logger =
      *new glog::Logger(glog::Tracker::Instance().NewLogger("lifecyclemanager"));
  return logger;
}

namespace {

// Used when a config leaves RestartDelay at zero.
constexpr std::chrono::seconds kDefaultRestartDelay{5};

common::Error NotRegistered(const std::string& id) {
  return common::Wrapf(ErrNotFound, "component with ID {} is not registered", id);
}

}  // namespace

// Shared with every worker thread through shared_from_this, so it must be created by make_shared,
// as the constructor does.
struct LifecycleManager::State : std::enable_shared_from_this<State> {
  mutable std::shared_mutex mu;
  std::map<std::string, ComponentConfig> components;
  std::map<std::string, ComponentStatus> statuses;
  std::map<std::string, FailureDetails> failures;
  // Each component's stop mark and start number, drawn from one counter that only grows: a
  // start or a pending restart begun before a later stop, unregister or registration has lost
  // to it, and only the newest start may undo itself.
  std::uint64_t counter = 0;
  // stopEpochs holds the counter value of the last stop or registration; lastStarts holds that of
  // the last start call.
  std::map<std::string, std::uint64_t> stopEpochs;
  std::map<std::string, std::uint64_t> lastStarts;
  bool isShutdown = false;

  common::WaitGroup wg;
  common::Latch cancel;
  common::Latch shutdownChan;
  std::chrono::nanoseconds shutdown_wait;

  // With expectedEpoch, starts only while no stop has come since that epoch.
  common::Status StartComponent(const std::string& id,
                                std::optional<std::uint64_t> expectedEpoch = std::nullopt);
  common::Status StopComponent(const std::string& id);
  void StartWorker(const std::string& id, ComponentPtr component, std::uint64_t epoch,
                   std::uint64_t start);
  bool StoppedSince(const std::string& id, std::uint64_t epoch) const;
  void StopAll();
  common::Status Shutdown();
  std::vector<std::string> IDs() const;
};

std::vector<std::string> LifecycleManager::State::IDs() const {
  // Copies the IDs under a shared lock, so that StartAll and StopAll can call per-ID methods that
  // take the lock themselves.
  std::shared_lock lock(mu);
  std::vector<std::string> ids;
  ids.reserve(components.size());
  for (const auto& [id, config] : components) ids.push_back(id);
  return ids;
}

// The caller holds mu. Returns true when the ID is gone, or when a stop or re-registration has
// replaced the epoch that was captured: a worker that captured epoch 4 sees true once
// StopComponent has set 9.
bool LifecycleManager::State::StoppedSince(const std::string& id, std::uint64_t epoch) const {
  const auto it = stopEpochs.find(id);
  return !components.contains(id) || it == stopEpochs.end() || it->second != epoch;
}

common::Status LifecycleManager::State::StartComponent(const std::string& id,
                                                       std::optional<std::uint64_t> expectedEpoch) {
  ComponentPtr component;
  std::uint64_t epoch = 0;
  std::uint64_t start = 0;
  {
    std::unique_lock lock(mu);
    const auto it = components.find(id);
    if (it == components.end()) return common::Fail(NotRegistered(id));
    // Only restarts pass expectedEpoch, so a stop, unregister or re-registration during the
    // restart delay cancels them here.
    if (expectedEpoch && StoppedSince(id, *expectedEpoch)) {
      return common::Fail(
          common::Errorf("component {} was stopped since the restart was scheduled", id));
    }
    epoch = stopEpochs[id];
    start = lastStarts[id] = ++counter;
    const ComponentStatus& status = statuses[id];
    if (status == kStatusRunning || status == kStatusStarting) {
      return common::Fail(
          common::Wrapf(ErrAlreadyRunning, "component {} is already running or starting", id));
    }
    // Marked as starting under the lock, so a second call made before the worker finishes is
    // refused.
    statuses[id] = kStatusStarting;
    component = it->second.Component;
  }
  // Counted before the thread exists, so Shutdown's wait cannot miss a worker that has not run
  // yet.
  wg.Add();
  // The thread keeps State alive through self, so it may outlive the manager.
  std::thread([self = shared_from_this(), id, component = std::move(component), epoch, start] {
    self->StartWorker(id, component, epoch, start);
    self->wg.Done();
  }).detach();
  return {};
}

void LifecycleManager::State::StartWorker(const std::string& id, ComponentPtr component,
                                          std::uint64_t epoch, std::uint64_t start) {
  const std::string name = component->Name();
  Log().Debug().Msgf("Starting component {} ({})", name, id);
  common::Status result;
  try {
    // Runs without the lock, because Start may block for a long time and Stop may arrive
    // meanwhile.
    result = component->Start();
  } catch (const std::exception& e) {
    result = common::Fail(common::Errorf("PANIC RECOVERED in start: {}", e.what()));
  } catch (...) {
    result = common::Fail(common::Error("PANIC RECOVERED in start: unknown exception"));
  }

  int failure_count = 0;
  ComponentConfig config;
  bool superseded = false;
  bool newest = false;
  {
    std::unique_lock lock(mu);
    // Both checks use the values captured at the start call: superseded when a stop came after it,
    // newest when no later start call has replaced its number.
    superseded = StoppedSince(id, epoch);
    const auto last = lastStarts.find(id);
    newest = last == lastStarts.end() || last->second == start;
    if (!superseded && result) {
      // Start can succeed with the component no longer running; it is then recorded as stopped,
      // not as running.
      if (component->IsRunning()) {
        statuses[id] = kStatusRunning;
        Log().Debug().Msgf("Component {} ({}) started successfully", name, id);
      } else {
        statuses[id] = kStatusStopped;
        Log().Debug().Msgf("Component {} ({}) stopped normally", name, id);
      }
      return;
    }
    if (!superseded) {
      statuses[id] = kStatusFailed;
      FailureDetails& failure = failures[id];
      failure.LastError = result.error();
      failure.LastFailureTime = common::Clock::now();
      failure_count = ++failure.FailureCount;
      // The config is copied under the lock, so the restart decision below works on a stable value
      // after the lock is released.
      config = components[id];
    }
  }
  if (superseded) {
    // The stop came while Start ran and may have found nothing to stop yet: it wins, and no
    // restart follows. A component may count as running only later (a relay client once it is
    // connected), so a successful start is stopped again, unless a newer start has begun.
    if (result && newest) {
      try {
        (void)component->Stop();
      } catch (...) {
        Log().Debug().Msgf("PANIC RECOVERED in stop of component {} ({})", name, id);
      }
    }
    Log().Debug().Msgf("Component {} ({}) was stopped while it started", name, id);
    return;
  }
  Log().Debug().Msgf("Component {} ({}) failed to start: {}", name, id, result.error());

  // Both policies restart in the same way here; any other text leaves the component failed.
  if (config.RestartPolicy != kRestartAlways && config.RestartPolicy != kRestartOnFail) return;
  // Restarts go on while the failure count stays at or below MaxRestarts: with 3, failures 1 to 3
  // each schedule a restart and the fourth does not.
  if (config.MaxRestarts != 0 && failure_count > config.MaxRestarts) {
    Log().Debug().Msgf("Max restart attempts ({}) reached for component {} ({})",
                       config.MaxRestarts, name, id);
    return;
  }
  Log().Debug().Msgf("Scheduling restart of component {} ({}) in {} (attempt {}/{})", name, id,
                     common::FormatDuration(config.RestartDelay), failure_count,
                     config.MaxRestarts);
  // Waits out the delay unless Shutdown or the destructor opens cancel; that ends the wait and
  // drops the restart.
  if (cancel.WaitFor(config.RestartDelay)) return;
  // Passing the original epoch makes the restart fail if the component was stopped during the
  // delay. The restart runs on a new worker while this one returns.
  if (auto restarted = StartComponent(id, epoch); !restarted) {
    Log().Debug().Msgf("Failed to restart component {}: {}", id, restarted.error());
  }
}

common::Status LifecycleManager::State::StopComponent(const std::string& id) {
  ComponentPtr component;
  std::string name;
  {
    std::unique_lock lock(mu);
    const auto it = components.find(id);
    if (it == components.end()) return common::Fail(NotRegistered(id));
    // Stamped before the status check and before Stop runs, so any start worker or pending restart
    // begun earlier sees itself superseded, even when nothing is running now.
    stopEpochs[id] = ++counter;
    const ComponentStatus& status = statuses[id];
    // Already stopped or stopping: returns success without calling Stop again.
    if (status == kStatusStopped || status == kStatusStopping) return {};
    statuses[id] = kStatusStopping;
    component = it->second.Component;
    name = component->Name();
  }
  Log().Debug().Msgf("Stopping component {} ({})", name, id);
  common::Status result;
  try {
    result = component->Stop();
  } catch (const std::exception& e) {
    result = common::Fail(common::Errorf("PANIC RECOVERED in stop: {}", e.what()));
  } catch (...) {
    result = common::Fail(common::Error("PANIC RECOVERED in stop: unknown exception"));
  }
  {
    std::unique_lock lock(mu);
    // Unregister may have removed the ID while Stop ran; in that case its status is not recreated.
    if (components.contains(id)) {
      if (result) {
        Log().Debug().Msgf("Component {} ({}) stopped successfully", name, id);
      } else {
        Log().Debug().Msgf("Error stopping component {} ({}): {}", name, id, result.error());
      }
      statuses[id] = kStatusStopped;
    }
  }
  return result;
}

void LifecycleManager::State::StopAll() {
  const std::vector<std::string> ids = IDs();
  Log().Debug().Msgf("Stopping all {} components", ids.size());
  for (const std::string& id : ids) {
    if (auto stopped = StopComponent(id); !stopped) {
      Log().Debug().Msgf("Error when stopping component {}: {}", id, stopped.error());
    }
  }
}

common::Status LifecycleManager::State::Shutdown() {
  {
    std::unique_lock lock(mu);
    // A second call fails, so the signal watcher and an explicit call cannot both run the
    // sequence.
    if (isShutdown) return common::Fail(common::Error("manager is already shut down"));
    isShutdown = true;
  }
  Log().Debug().Msg("Manager shutting down...");
  StopAll();
  // Ends any restart delay, so waiting workers return and wg can reach zero.
  cancel.Open();
  // Bounded by shutdown_wait; workers stuck inside Start are left running, and only a message is
  // logged.
  if (wg.WaitFor(shutdown_wait)) {
    Log().Debug().Msg("All components shut down gracefully");
  } else {
    Log().Debug().Msg("Timeout waiting for components to shut down");
  }
  // Opened last, so WaitForShutdown returns only after the stop and the bounded wait.
  shutdownChan.Open();
  return {};
}

LifecycleManager::LifecycleManager(std::chrono::nanoseconds shutdown_wait)
    : state_(std::make_shared<State>()) {
  state_->shutdown_wait = shutdown_wait;
}

LifecycleManager::~LifecycleManager() {
  // Workers may still hold State, and opening cancel keeps any of them from sleeping out a restart
  // delay.
  state_->cancel.Open();
}

void LifecycleManager::RegisterComponent(ComponentConfig config) {
  std::unique_lock lock(state_->mu);
  if (!config.Component) {
    Log().Debug().Msg("Warning: Attempted to register nil component");
    return;
  }
  if (config.RestartPolicy.empty()) config.RestartPolicy = kRestartOnFail;
  if (config.RestartDelay == std::chrono::nanoseconds::zero()) {
    config.RestartDelay = kDefaultRestartDelay;
  }
  // Registering an existing ID replaces its config, resets its status to stopped, clears its
  // failures and stamps a new epoch. Workers of the old registration then see themselves
  // superseded.
  const std::string id = config.Component->ID();
  const std::string name = config.Component->Name();
  state_->components.insert_or_assign(id, std::move(config));
  state_->statuses.insert_or_assign(id, kStatusStopped);
  state_->failures.insert_or_assign(id, FailureDetails{});
  state_->stopEpochs[id] = ++state_->counter;
  Log().Debug().Msgf("Registered component {} ({})", name, id);
}

common::Status LifecycleManager::UnregisterComponent(const std::string& id) {
  std::unique_lock lock(state_->mu);
  auto it = state_->components.find(id);
  if (it == state_->components.end()) return common::Fail(NotRegistered(id));
  const ComponentStatus status = state_->statuses[id];
  if (status == kStatusRunning || status == kStatusStarting) {
    // StopComponent takes mu itself and calls Stop unlocked, so the lock must be released first.
    lock.unlock();
    if (auto stopped = state_->StopComponent(id); !stopped) {
      return common::Fail(common::Wrap(stopped.error(), "stop component during unregister"));
    }
    lock.lock();
    // Looked up again, because another thread may have unregistered the ID while the lock was
    // free.
    it = state_->components.find(id);
    if (it == state_->components.end()) return {};
  }
  Log().Debug().Msgf("Unregistered component {} ({})", it->second.Component->Name(), id);
  state_->components.erase(id);
  state_->statuses.erase(id);
  state_->failures.erase(id);
  state_->stopEpochs.erase(id);
  state_->lastStarts.erase(id);
  return {};
}

common::Status LifecycleManager::StartComponent(const std::string& id) {
  return state_->StartComponent(id);
}

common::Status LifecycleManager::StopComponent(const std::string& id) {
  return state_->StopComponent(id);
}

void LifecycleManager::StartAll() {
  const std::vector<std::string> ids = state_->IDs();
  Log().Debug().Msgf("Starting all {} components", ids.size());
  for (const std::string& id : ids) {
    if (auto started = StartComponent(id); !started) {
      Log().Debug().Msgf("Failed to start component {}: {}", id, started.error());
    }
  }
}

void LifecycleManager::StopAll() {
  state_->StopAll();
}

ComponentPtr LifecycleManager::GetComponent(const std::string& id) const {
  std::shared_lock lock(state_->mu);
  const auto it = state_->components.find(id);
  return it == state_->components.end() ? nullptr : it->second.Component;
}

common::Result<ComponentStatus> LifecycleManager::GetComponentStatus(const std::string& id) const {
  std::shared_lock lock(state_->mu);
  const auto it = state_->statuses.find(id);
  if (it == state_->statuses.end()) return common::Fail(NotRegistered(id));
  return it->second;
}

common::Result<std::optional<common::Error>> LifecycleManager::GetComponentError(
    const std::string& id) const {
  std::shared_lock lock(state_->mu);
  const auto it = state_->failures.find(id);
  if (it == state_->failures.end()) return common::Fail(NotRegistered(id));
  return it->second.LastError;
}

FailureDetails LifecycleManager::GetFailureDetails(const std::string& id) const {
  std::shared_lock lock(state_->mu);
  const auto it = state_->failures.find(id);
  return it == state_->failures.end() ? FailureDetails{} : it->second;
}

std::map<std::string, ComponentStatus> LifecycleManager::ListComponents() const {
  std::shared_lock lock(state_->mu);
  return state_->statuses;
}

common::Status LifecycleManager::Shutdown() {
  return state_->Shutdown();
}

void LifecycleManager::WaitForShutdown() {
  state_->shutdownChan.Wait();
}

void LifecycleManager::SetupSignalHandling() {
  // Captures State rather than this, so a signal that arrives after the manager is destroyed still
  // reaches live state.
  WatchSignals([state = state_] { return state->Shutdown(); });
}

}  // namespace lifecyclemanager
