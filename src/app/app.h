#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/bindings_watch.h"
#include "app/capture_folder.h"
#include "app/enhanced_log_collector.h"
#include "app/log_collector.h"
#include "app/options.h"
#include "common/error.h"
#include "common/periodic_task.h"
#include "controller/bindings/remote_controller.h"
#include "glog/writer.h"
#include "shell/context.h"
#include "shell/method_registry.h"

namespace app {

inline constexpr std::string_view kApplicationVersion = "1.2";
inline constexpr int kAPIPort = 8589;
// Sent to the page with the list of GetPendingConnections whenever it changes.
inline constexpr std::string_view kPendingConnectionsEvent = "pending-connections";
inline constexpr std::chrono::seconds kPendingExpiryCheck{1};

// Where the application finds things of the system; empty fields mean the real ones.
struct AppEnvironment {
  std::string BuildStamp;
  std::filesystem::path DebugMarker{kDebugMarkerFile};
  std::filesystem::path ExecutablePath;  // empty: /proc/self/exe
  std::filesystem::path HomeDir;         // empty: $HOME, else the password database
  std::filesystem::path StateHome;       // empty: $XDG_STATE_HOME, else HomeDir/.local/state
  std::filesystem::path ConfigHome;      // empty: $XDG_CONFIG_HOME, else HomeDir/.config
  WritableProbe Writable;                // empty: FolderWritable
};

// The one object bound to the page: life-cycle callbacks of the shell and the methods the
// page calls.
class App {
 public:
  App(Options options, AppEnvironment environment);
  ~App();

  void startup(const shell::Context& context);
  void domReady(const shell::Context& context);
  bool beforeClose(const shell::Context& context);
  void shutdown(const shell::Context& context);

  // Every bound method, under its page name.
  void RegisterMethods(shell::MethodRegistry& registry);

  common::Result<std::string> GetToken(const std::string& pin);
  common::Status ConnectToRelay(const std::string& token, bool insecure);
  common::Result<nlohmann::json> ParseToken(const std::string& token) const;
  // Connections from a PIN link or a second copy that wait for the user's answer, and the
  // answer: connect (accept) or forget.
  nlohmann::json GetPendingConnections();
  common::Status ConfirmPendingConnection(const std::string& id, bool accept);
  common::Result<nlohmann::ordered_json> CheckVersionCompatibility(const std::string& token) const;
  std::string GetApplicationVersion() const;
  std::string GetBuildTime() const;
  std::string Greet(const std::string& name) const;

  bool IsDebugModeEnabled() const;
  std::vector<LogEntry> GetLogs() const;
  void ClearLogs();

  common::Status StartLogging();
  common::Status StopLogging();
  bool IsLoggingActive() const;
  common::Status SaveLogsToDownloads();

  const Options& options() const { return options_; }
  int apiPort() const { return apiPort_; }
  const std::shared_ptr<LogCollector>& logCollector() const { return logCollector_; }
  // The current or last capture file; empty before the first capture. Bound as
  // GetLogFilePath so that the settings view can show where the file is.
  std::string logFilePath() const;

 private:
  void storeContext(const shell::Context& context);
  void setupLogCollection();
  void startController();
  void watchPendingConnections(const shell::Context::Emit& emit);
  void registerControllerMethods(shell::MethodRegistry& registry);
  void stopLogCaptureOnShutdown();
  common::Result<std::filesystem::path> executableDir() const;
  common::Result<std::filesystem::path> captureDir() const;
  common::Result<std::filesystem::path> homeDir() const;

  const Options options_;
  const AppEnvironment environment_;
  const int apiPort_ = kAPIPort;
  std::optional<shell::Context> ctx_;
  std::shared_ptr<controller::RemoteController> controller_;
  std::unique_ptr<BindingsWatch> bindingsWatch_;
  std::unique_ptr<common::PeriodicTask> pendingExpiry_;
  std::shared_ptr<LogCollector> logCollector_;

  mutable std::mutex loggingMu_;  // serialises start, stop and save of the capture
  std::shared_ptr<EnhancedLogCollector> enhancedLogCollector_;
  std::filesystem::path logFilePath_;
  glog::WriterPtr originalGlogOut_;
  std::vector<glog::WriterPtr> originalStdOutputs_;
};

// "tovra-remote-access-<version>-YYYY-MM-DD-HH-MM-SS.log" for the local time at.
std::string CaptureFileName(common::Time at);

}  // namespace app
