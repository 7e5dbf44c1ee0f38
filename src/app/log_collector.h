#pragma once

#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "glog/writer.h"

namespace app {

// Debug mode is on while something of this name exists in the working directory that belongs to
// the user and is not a link: another local user may write to a shared working folder.
inline constexpr std::string_view kDebugMarkerFile = "debugtovraorvelle.txt";

// Sources of collected lines.
inline constexpr std::string_view kBackendSource = "backend";        // the standard text logger
inline constexpr std::string_view kStructuredSource = "structured";  // the named loggers
inline constexpr std::string_view kBrowserSource = "browser";        // the page's console
inline constexpr std::string_view kStdoutSource = "stdout";
inline constexpr std::string_view kStderrSource = "stderr";

inline constexpr std::size_t kDefaultMaxLogs = 1000;

struct LogEntry {
  std::string Timestamp;  // RFC 3339, whole seconds, local offset
  std::string Level;
  std::string Message;
  std::string Source;
};

void to_json(nlohmann::json& out, const LogEntry& entry);

// The most recent log lines, kept in memory for the log viewer. When gated by a marker, lines
// are kept and shown only while the marker exists, tested afresh at every use.
class LogCollector {
 public:
  // marker empty: always collecting (no debug gate).
  explicit LogCollector(std::filesystem::path marker = {}, std::size_t max_logs = kDefaultMaxLogs);

  void AddLog(std::string level, std::string message, std::string source);
  // A copy, oldest first; empty while the gate is closed.
  std::vector<LogEntry> GetLogs() const;
  // Does nothing while the gate is closed.
  void ClearLogs();
  bool IsDebugModeEnabled() const;
  bool IsGated() const { return !marker_.empty(); }

 private:
  bool GateOpen() const;

  const std::filesystem::path marker_;
  const std::size_t max_logs_;
  mutable std::shared_mutex mu_;
  std::deque<LogEntry> logs_;
};

// True when something named marker exists (a file, a folder, anything) that is not a link and
// belongs to the user who runs the program.
bool MarkerExists(const std::filesystem::path& marker);

// Level of a standard-logger line: "error" for "error" or "failed", else "warn" for "warning",
// else "info" (case-insensitive).
std::string_view StdLineLevel(std::string_view line);

// The standard text logger's writer into a collector: each non-blank line, trimmed, is added
// with StdLineLevel and the back-end source, on the log writer thread.
glog::WriterPtr NewLogWriter(std::shared_ptr<LogCollector> collector);

std::string_view TrimSpace(std::string_view text);
std::string ToLower(std::string_view text);

}  // namespace app
