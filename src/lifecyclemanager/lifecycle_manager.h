#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "lifecyclemanager/component.h"

namespace lifecyclemanager {

// The registry of long-running components: statuses, failure records and restarts by policy.
// Any thread may call it. Start runs on a worker thread of its own; Stop on the caller's.
class LifecycleManager {
 public:
  // shutdown_wait bounds how long Shutdown waits for start workers.
  explicit LifecycleManager(std::chrono::nanoseconds shutdown_wait = std::chrono::seconds(30));
  // Ends pending restart waits; start workers still inside Start finish on their own.
  ~LifecycleManager();
  LifecycleManager(const LifecycleManager&) = delete;
  LifecycleManager& operator=(const LifecycleManager&) = delete;

  void RegisterComponent(ComponentConfig config);
  common::Status UnregisterComponent(const std::string& id);
  common::Status StartComponent(const std::string& id);
  common::Status StopComponent(const std::string& id);
  void StartAll();
  void StopAll();

  ComponentPtr GetComponent(const std::string& id) const;
  common::Result<ComponentStatus> GetComponentStatus(const std::string& id) const;
  // The last start error (nullopt before the first failure), or the not-registered error.
  common::Result<std::optional<common::Error>> GetComponentError(const std::string& id) const;
  std::map<std::string, ComponentStatus> ListComponents() const;
  FailureDetails GetFailureDetails(const std::string& id) const;

  common::Status Shutdown();
  // Starts a watcher of SIGINT, SIGTERM and SIGHUP that shuts the manager down.
  void SetupSignalHandling();
  void WaitForShutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lifecyclemanager
