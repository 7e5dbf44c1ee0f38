#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/capture_file.h"
#include "app/log_collector.h"
#include "common/error.h"
#include "common/time_text.h"
#include "glog/writer.h"
#include "shell/context.h"

namespace app {

using LogLineProcessor = std::function<void(const LogEntry&)>;

struct LogCollectorConfig {
  bool Enabled = true;
  int MaxLogsInMemory = 0;  // 0 means kDefaultMaxLogs
  std::string FileOutput;   // empty: no file
  bool AppendToFile = false;
  bool ProcessPerLine = true;
  LogLineProcessor LineProcessor;
  bool CaptureStdout = false;
  bool CaptureStderr = false;
  bool CaptureBrowser = true;
  // The file's clock and sync; the defaults are the real ones.
  CaptureFile::Hooks FileHooks;
};

// Level of a captured line by keywords, first match wins: error words, then warning words, then
// debug words, else "info".
std::string_view CapturedLineLevel(std::string_view line);

// "[time] [LEVEL] [SOURCE] text"
std::string FormatCapturedLine(common::Time at, std::string_view level, std::string_view source,
                               std::string_view text);

// Captures log lines into a file (written in batches, see CaptureFile) and into the in-memory
// collector, and optionally the process's standard output and error and the page's console
// messages.
class EnhancedLogCollector : public std::enable_shared_from_this<EnhancedLogCollector> {
 public:
  static std::shared_ptr<EnhancedLogCollector> New(std::shared_ptr<LogCollector> collector,
                                                   LogCollectorConfig config);
  ~EnhancedLogCollector();

  common::Status Start();
  void Stop();
  bool IsActive() const;
  bool IsEnabled() const;
  LogCollectorConfig GetConfig() const;
  void UpdateConfig(LogCollectorConfig config);

  void ProcessLogLine(std::string_view line, std::string_view source);
  // Several lines of one source, written to the file together.
  void ProcessLogLines(std::span<const std::string_view> lines, std::string_view source);
  void LogBrowserMessage(std::string_view level, std::string_view message);
  // Subscribes to the page's "browser-log" events until Stop.
  void SetupBrowserLogCapture(const shell::Context& context);

  std::vector<LogEntry> GetLogsSince(common::Time since) const;
  std::vector<LogEntry> GetLogsBySource(std::string_view source) const;
  std::vector<LogEntry> GetLogsByLevel(std::string_view level) const;

 private:
  struct StreamCapture;

  EnhancedLogCollector(std::shared_ptr<LogCollector> collector, LogCollectorConfig config);
  // Adds to the collector and the line processor; returns the line for the file.
  std::string takeLine(common::Time at, std::string_view level, std::string_view line,
                       std::string_view source);
  void appendToFile(std::span<const std::string> lines);
  void reportFileError(const common::Status& status) const;
  void callLineProcessor(const LogEntry& entry);
  common::Status captureStream(int fd, std::string_view source,
                               std::unique_ptr<StreamCapture>& out);
  std::vector<LogEntry> filter(const std::function<bool(const LogEntry&)>& keep) const;

  std::shared_ptr<LogCollector> collector_;
  mutable std::shared_mutex mu_;  // config_, isActive_, the captures and the subscription
  LogCollectorConfig config_;
  bool isActive_ = false;
  int originalStdout_ = -1;
  int originalStderr_ = -1;
  std::unique_ptr<StreamCapture> stdoutCapture_;
  std::unique_ptr<StreamCapture> stderrCapture_;
  std::shared_ptr<shell::EventBus> browserEvents_;
  std::uint64_t browserSubscription_ = 0;

  std::mutex logFileMu_;
  CaptureFile logFile_;
};

// The standard text logger's writer during a capture: each non-blank line, trimmed, with the
// back-end source, on the log writer thread.
glog::WriterPtr NewLogFileWriter(std::shared_ptr<EnhancedLogCollector> collector);

// The named loggers' writer during a capture: every line goes on unchanged to original_out and
// is captured, trimmed, with the structured source, on the log writer thread.
glog::WriterPtr NewStructuredLogWriter(std::shared_ptr<EnhancedLogCollector> collector,
                                       glog::WriterPtr original_out);

}  // namespace app
