/*
 * Keeps a bounded queue of recent log entries behind a shared mutex and feeds it from the standard
 * text logger. Each collector call first checks the gate, which for a gated collector looks up the
 * marker on disk every time. It then locks: exclusively to add or clear, shared to copy.
 * NewLogWriter wraps a LogWriter in glog::Batched. LogWriter trims each written chunk, grades it
 * with StdLineLevel and adds it under the back-end source.
 */
#include "app/log_collector.h"

#include <algorithm>
#include <mutex>

#include "common/owner_file.h"
#include "common/time_text.h"
#include "glog/line_pipeline.h"

namespace app {

void to_json(nlohmann::json& out, const LogEntry& entry) {
  out = nlohmann::json{{"timestamp", entry.Timestamp},
                       {"level", entry.Level},
                       {"message", entry.Message},
                       {"source", entry.Source}};
}

bool MarkerExists(const std::filesystem::path& marker) {
  return common::OwnedByUs(marker);
}

LogCollector::LogCollector(std::filesystem::path marker, std::size_t max_logs)
    : marker_(std::move(marker)), max_logs_(max_logs == 0 ? kDefaultMaxLogs : max_logs) {}

bool LogCollector::GateOpen() const {
  // The marker lookup runs outside the mutex and is repeated on every call, so removing the marker
  // closes the gate from the next call on.
  return marker_.empty() || MarkerExists(marker_);
}

void LogCollector::AddLog(std::string level, std::string message, std::string source) {
  if (!GateOpen()) return;
  std::unique_lock lock(mu_);
  // Drops the oldest entries past the cap: with the default of 1000, the 1001st add pops the first
  // entry.
  logs_.push_back(LogEntry{common::FormatRFC3339(common::Clock::now()), std::move(level),
                           std::move(message), std::move(source)});
  while (logs_.size() > max_logs_) logs_.pop_front();
}

std::vector<LogEntry> LogCollector::GetLogs() const {
  if (!GateOpen()) return {};
  std::shared_lock lock(mu_);
  return {logs_.begin(), logs_.end()};
}

void LogCollector::ClearLogs() {
  if (!GateOpen()) return;
  std::unique_lock lock(mu_);
  logs_.clear();
}

bool LogCollector::IsDebugModeEnabled() const {
  // False for an ungated collector, even though its gate is always open.
  return IsGated() && MarkerExists(marker_);
}

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // Empty or all-whitespace text gives an empty view. Two spaces, "ab" and a newline give first 2
  // and last 3, hence "ab".
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

std::string ToLower(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return lower;
}

std::string_view StdLineLevel(std::string_view line) {
  const std::string lower = ToLower(line);
  // Checked in this order, so "warning: upload failed" grades as error.
  if (lower.find("error") != std::string::npos || lower.find("failed") != std::string::npos) {
    return "error";
  }
  if (lower.find("warning") != std::string::npos) return "warn";
  return "info";
}

namespace {

class LogWriter final : public glog::Writer {
 public:
  explicit LogWriter(std::shared_ptr<LogCollector> collector) : collector_(std::move(collector)) {}
  void Write(std::string_view data) override {
    const std::string_view line = TrimSpace(data);
    if (line.empty()) return;
    collector_->AddLog(std::string(StdLineLevel(line)), std::string(line),
                       std::string(kBackendSource));
  }

 private:
  std::shared_ptr<LogCollector> collector_;
};

}  // namespace

glog::WriterPtr NewLogWriter(std::shared_ptr<LogCollector> collector) {
  return glog::Batched(std::make_shared<LogWriter>(std::move(collector)));
}

}  // namespace app
