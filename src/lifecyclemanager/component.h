#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/time_text.h"

namespace lifecyclemanager {

// A long-running part of the program. ID, Name and IsRunning may be called while the
// manager holds its lock, so they must not call back into the manager. Stop may arrive
// while Start still runs.
class Component {
 public:
  virtual ~Component() = default;
  virtual std::string ID() const = 0;
  virtual bool IsRunning() const = 0;
  virtual std::string Name() const = 0;
  virtual common::Status Start() = 0;
  virtual common::Status Stop() = 0;
};

using ComponentPtr = std::shared_ptr<Component>;

// "always" and "on-fail" restart after a failed start; any other text means never.
using RestartPolicy = std::string;
inline const RestartPolicy kRestartAlways = "always";
inline const RestartPolicy kRestartOnFail = "on-fail";

using ComponentStatus = std::string;
inline const ComponentStatus kStatusStopped = "stopped";
inline const ComponentStatus kStatusStarting = "starting";
inline const ComponentStatus kStatusRunning = "running";
inline const ComponentStatus kStatusStopping = "stopping";
inline const ComponentStatus kStatusFailed = "failed";

struct ComponentConfig {
  ComponentPtr Component;
  lifecyclemanager::RestartPolicy RestartPolicy;
  // Largest failure count after which a restart is still scheduled; 0 means no limit.
  int MaxRestarts = 0;
  std::chrono::nanoseconds RestartDelay{0};
};

struct FailureDetails {
  std::optional<common::Error> LastError;
  common::Time LastFailureTime = common::kZeroTime;
  int FailureCount = 0;
};

}  // namespace lifecyclemanager
