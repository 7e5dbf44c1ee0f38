/*
 * Collects log lines from several feeds and sends each one to the in-memory LogCollector, to the
 * optional per-line processor and to the capture file. The feeds are the standard streams
 * (redirected into pipes drained by reader threads), the page's "browser-log" events and the two
 * glog writers built at the end. Every feed ends in takeLine, which records the entry and returns
 * its file line, and then in appendToFile, which writes a batch under logFileMu_ and commits it.
 * Start opens the file before installing the stream captures, and Stop removes them, joining the
 * readers before it writes the footer and closes the file. mu_ guards the configuration and
 * capture state, and logFileMu_ guards only the file.
 */
#include "app/enhanced_log_collector.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "common/owner_file.h"
#include "common/time_text.h"
#include "glog/line_pipeline.h"

namespace app {
namespace {

// 1 MiB. A line with no newline is passed on in pieces of at least this size, so pending cannot
// grow without bound.
constexpr std::size_t kMaxStreamLine = 1 << 20;

// ASCII-only upper-casing: bytes outside a-z, including UTF-8 bytes, pass through unchanged.
std::string ToUpper(std::string_view text) {
  std::string upper(text);
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
  return upper;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [text](std::string_view word) { return text.find(word) != text.npos; });
}

// Retries on EINTR and continues after partial writes; it gives up silently on any other error or
// on a zero-length write, because it also serves as the channel for reporting failures.
void WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The lowest free descriptor is used, with close-on-exec set. The copy keeps pointing at the
// stream's destination after dup2 has redirected 1 or 2 into a pipe.
int DupCloexec(int fd) {
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

}  // namespace

// Lower-cases the line first, so "ERROR" and "Error" both match. Substring matching makes "errors"
// count as error and "Deprecated: failed" count as error, because the error words are tested
// first.
std::string_view CapturedLineLevel(std::string_view line) {
  const std::string lower = ToLower(line);
  if (ContainsAny(lower, {"error", "failed", "failure", "fatal", "panic"})) return "error";
  if (ContainsAny(lower, {"warning", "warn", "deprecated"})) return "warn";
  if (ContainsAny(lower, {"debug", "trace"})) return "debug";
  return "info";
}

// Example: level "warn" with source "stdout" gives "[<RFC 3339 time>] [WARN] [STDOUT] text". Only
// the level and source are upper-cased.
std::string FormatCapturedLine(common::Time at, std::string_view level, std::string_view source,
                               std::string_view text) {
  return fmt::format("[{}] [{}] [{}] {}", common::FormatRFC3339(at), ToUpper(level),
                     ToUpper(source), text);
}

// A standard stream redirected into a pipe whose reader captures each line and passes it on to
// the stream's original destination.
struct EnhancedLogCollector::StreamCapture {
  int fd = -1;        // 1 or 2
  int original = -1;  // where the stream went before
  std::thread reader;

  void Restore() {
    ::dup2(original, fd);  // closes the pipe's only write end, so the reader sees the end
    // Waits for the reader to drain what is left in the pipe and emit any unterminated last line.
    if (reader.joinable()) reader.join();
  }
};

// The constructor is private, so every instance is owned by a shared_ptr, which weak_from_this in
// SetupBrowserLogCapture needs.
std::shared_ptr<EnhancedLogCollector> EnhancedLogCollector::New(
    std::shared_ptr<LogCollector> collector, LogCollectorConfig config) {
  return std::shared_ptr<EnhancedLogCollector>(
      new EnhancedLogCollector(std::move(collector), std::move(config)));
}

EnhancedLogCollector::EnhancedLogCollector(std::shared_ptr<LogCollector> collector,
                                           LogCollectorConfig config)
    : collector_(std::move(collector)), config_(std::move(config)), logFile_(config_.FileHooks) {
  if (config_.MaxLogsInMemory == 0) config_.MaxLogsInMemory = static_cast<int>(kDefaultMaxLogs);
  // Duplicated before any capture exists, so these descriptors refer to the real destinations even
  // after dup2 replaces 1 and 2.
  originalStdout_ = DupCloexec(STDOUT_FILENO);
  originalStderr_ = DupCloexec(STDERR_FILENO);
}

EnhancedLogCollector::~EnhancedLogCollector() {
  // Stop puts the originals back with dup2, so it has to run before they are closed below.
  Stop();
  if (originalStdout_ >= 0) ::close(originalStdout_);
  if (originalStderr_ >= 0) ::close(originalStderr_);
}

common::Status EnhancedLogCollector::Start() {
  std::unique_lock lock(mu_);
  // A disabled collector reports success but never becomes active.
  if (!config_.Enabled) return common::Ok();
  if (isActive_) return common::Fail(common::Error("log collector is already active"));

  if (!config_.FileOutput.empty()) {
    auto fd = common::OpenOwnerOnly(config_.FileOutput, config_.AppendToFile);
    if (!fd) return common::Fail(common::Wrap(fd.error(), "failed to open log file"));
    {
      std::lock_guard file_lock(logFileMu_);
      // An open failure only goes to the original stderr. Start continues, and appendToFile then
      // skips the closed file.
      reportFileError(logFile_.Open(*fd));
    }
    // Written before any capture is installed, so the header is the first line of the file.
    appendToFile(std::array{fmt::format("=== Log Collection Started: {} ===",
                                        common::FormatRFC3339(common::Clock::now()))});
  }
  const auto undoFile = [this] {
    std::lock_guard file_lock(logFileMu_);
    reportFileError(logFile_.Close());
  };
  if (config_.CaptureStdout) {
    if (auto captured = captureStream(STDOUT_FILENO, kStdoutSource, stdoutCapture_); !captured) {
      undoFile();
      return common::Fail(common::Wrap(captured.error(), "failed to redirect stdout"));
    }
  }
  if (config_.CaptureStderr) {
    if (auto captured = captureStream(STDERR_FILENO, kStderrSource, stderrCapture_); !captured) {
      // When stderr fails, the stdout capture that already succeeded is undone, leaving both
      // streams as they were.
      if (stdoutCapture_) std::exchange(stdoutCapture_, nullptr)->Restore();
      undoFile();
      return common::Fail(common::Wrap(captured.error(), "failed to redirect stderr"));
    }
  }
  isActive_ = true;
  return common::Ok();
}

common::Status EnhancedLogCollector::captureStream(int fd, std::string_view source,
                                                   std::unique_ptr<StreamCapture>& out) {
  const int original = fd == STDOUT_FILENO ? originalStdout_ : originalStderr_;
  std::array<int, 2> ends{};
  // The pipe ends get close-on-exec. dup2 below clears that flag on the new descriptor 1 or 2, so
  // child processes still inherit the stream itself.
  if (original < 0 || ::pipe2(ends.data(), O_CLOEXEC) != 0) {
    return common::Fail(common::Error(std::strerror(errno)));
  }
  if (::dup2(ends[1], fd) < 0) {
    const int code = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return common::Fail(common::Error(std::strerror(code)));
  }
  ::close(ends[1]);
  auto capture = std::make_unique<StreamCapture>();
  capture->fd = fd;
  capture->original = original;
  // source is copied into a std::string because the view passed in need not outlive the thread.
  capture->reader = std::thread([this, read_end = ends[0], original, source = std::string(source)] {
    std::string pending;
    std::array<char, 64 * 1024> buffer{};
    const auto emit = [&](std::string_view line) {
      // The line goes to the original destination first, with its newline put back, so the
      // terminal output still matches what the program wrote.
      WriteAll(original, std::string(line) + "\n");
      ProcessLogLine(line, source);
    };
    for (;;) {
      const ssize_t n = ::read(read_end, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Read errors go to the original stderr: writing them to the captured stream would feed
        // them back into this pipe.
        WriteAll(originalStderr_,
                 fmt::format("Error reading from {} pipe: {}\n", source, std::strerror(errno)));
        break;
      }
      if (n == 0) break;
      pending.append(buffer.data(), static_cast<std::size_t>(n));
      std::size_t start = 0;
      // Example: pending "ab\ncd" emits "ab" with start set to 3, and "cd" is kept for the next
      // read.
      for (auto end = pending.find('\n'); end != std::string::npos;
           end = pending.find('\n', start)) {
        emit(std::string_view(pending).substr(start, end - start));
        start = end + 1;
      }
      pending.erase(0, start);
      if (pending.size() >= kMaxStreamLine) {
        emit(pending);
        pending.clear();
      }
    }
    // At end of file, a final line without a newline is still emitted.
    if (!pending.empty()) emit(pending);
    ::close(read_end);
  });
  out = std::move(capture);
  return common::Ok();
}

void EnhancedLogCollector::Stop() {
  // The state is moved out under mu_ and the slow work happens after the lock is released. The
  // reader threads take mu_ in callLineProcessor, so joining them while holding it could block
  // forever.
  std::unique_ptr<StreamCapture> out;
  std::unique_ptr<StreamCapture> err;
  std::shared_ptr<shell::EventBus> events;
  std::uint64_t subscription = 0;
  {
    std::unique_lock lock(mu_);
    if (!isActive_) return;
    isActive_ = false;
    out = std::move(stdoutCapture_);
    err = std::move(stderrCapture_);
    events = std::exchange(browserEvents_, nullptr);
    subscription = std::exchange(browserSubscription_, 0);
  }
  if (events) events->Unsubscribe(subscription);
  // The readers capture what is still in the pipes before the footer is written.
  if (out) out->Restore();
  if (err) err->Restore();
  appendToFile(std::array{fmt::format("=== Log Collection Stopped: {} ===",
                                      common::FormatRFC3339(common::Clock::now()))});
  std::lock_guard file_lock(logFileMu_);
  // Closed last, after the footer, so nothing is appended after the footer.
  reportFileError(logFile_.Close());
}

bool EnhancedLogCollector::IsActive() const {
  std::shared_lock lock(mu_);
  return isActive_;
}

bool EnhancedLogCollector::IsEnabled() const {
  std::shared_lock lock(mu_);
  return config_.Enabled;
}

LogCollectorConfig EnhancedLogCollector::GetConfig() const {
  std::shared_lock lock(mu_);
  return config_;
}

// Replaces the whole configuration, but installs or removes no capture. FileHooks has already been
// used by the constructor, and a 0 MaxLogsInMemory is kept as given here.
void EnhancedLogCollector::UpdateConfig(LogCollectorConfig config) {
  std::unique_lock lock(mu_);
  config_ = std::move(config);
}

void EnhancedLogCollector::ProcessLogLine(std::string_view line, std::string_view source) {
  ProcessLogLines(std::span(&line, 1), source);
}

void EnhancedLogCollector::ProcessLogLines(std::span<const std::string_view> lines,
                                           std::string_view source) {
  // One timestamp for the whole batch. The lines are committed to the file together, once.
  const common::Time now = common::Clock::now();
  std::vector<std::string> out;
  out.reserve(lines.size());
  for (const std::string_view line : lines) {
    out.push_back(takeLine(now, CapturedLineLevel(line), line, source));
  }
  appendToFile(out);
}

std::string EnhancedLogCollector::takeLine(common::Time at, std::string_view level,
                                           std::string_view line, std::string_view source) {
  // The collector gets the level, line and source. The processor gets the same entry plus the time
  // as RFC 3339 text.
  collector_->AddLog(std::string(level), std::string(line), std::string(source));
  callLineProcessor(LogEntry{common::FormatRFC3339(at), std::string(level), std::string(line),
                             std::string(source)});
  return FormatCapturedLine(at, level, source, line);
}

void EnhancedLogCollector::LogBrowserMessage(std::string_view level, std::string_view message) {
  {
    std::shared_lock lock(mu_);
    // Browser messages keep the level the page sent, which is empty when none was given, instead
    // of one found by keywords.
    if (!config_.Enabled || !config_.CaptureBrowser) return;
  }
  appendToFile(std::array{takeLine(common::Clock::now(), level, message, kBrowserSource)});
}

void EnhancedLogCollector::SetupBrowserLogCapture(const shell::Context& context) {
  if (!context.events) return;
  // The bus callback holds only a weak reference, so a subscription that is still registered does
  // not keep the collector alive.
  std::weak_ptr<EnhancedLogCollector> weak = weak_from_this();
  std::shared_ptr<shell::EventBus> previous;
  std::uint64_t previous_id = 0;
  {
    std::unique_lock lock(mu_);
    // Browser capture works only after a successful Start. Calling this again replaces the earlier
    // subscription.
    if (!config_.Enabled || !config_.CaptureBrowser || !isActive_) return;
    previous = std::exchange(browserEvents_, context.events);
    previous_id = browserSubscription_;
    browserSubscription_ = context.events->Subscribe("browser-log", [weak](const auto& data) {
      auto self = weak.lock();
      // The callback accepts only an array whose first element is an object with a non-empty
      // string "message". Example: [{"level":"error","message":"x"}] logs "x" with level "error".
      if (!self || !data.is_array() || data.empty() || !data[0].is_object()) return;
      const nlohmann::json& item = data[0];
      const auto message = item.find("message");
      if (message == item.end() || !message->is_string()) return;
      const std::string& text = message->template get_ref<const std::string&>();
      if (text.empty()) return;
      const auto level = item.find("level");
      const bool has_level = level != item.end() && level->is_string();
      self->LogBrowserMessage(has_level ? level->template get<std::string>() : "", text);
    });
  }
  // Unsubscribed outside mu_, after the new subscription is already in place.
  if (previous) previous->Unsubscribe(previous_id);
}

void EnhancedLogCollector::appendToFile(std::span<const std::string> lines) {
  std::lock_guard lock(logFileMu_);
  // Without an open file the lines are dropped here, but takeLine has already put them in the
  // collector.
  if (!logFile_.IsOpen()) return;
  for (const std::string& line : lines) logFile_.Append(line);
  reportFileError(logFile_.Commit());
}

// To the original standard error: the capture cannot log its own failures through itself.
void EnhancedLogCollector::reportFileError(const common::Status& status) const {
  if (!status) WriteAll(originalStderr_, status.error().Message() + "\n");
}

void EnhancedLogCollector::callLineProcessor(const LogEntry& entry) {
  // The processor is copied under the shared lock and called after the lock is released, so it can
  // call UpdateConfig, which needs the exclusive lock.
  LogLineProcessor processor;
  {
    std::shared_lock lock(mu_);
    if (!config_.ProcessPerLine || !config_.LineProcessor) return;
    processor = config_.LineProcessor;
  }
  processor(entry);
}

std::vector<LogEntry> EnhancedLogCollector::filter(
    const std::function<bool(const LogEntry&)>& keep) const {
  // Works on a full copy of the collector's logs, so the filters cost as much as the whole log.
  std::vector<LogEntry> all = collector_->GetLogs();
  std::erase_if(all, [&keep](const LogEntry& entry) { return !keep(entry); });
  return all;
}

std::vector<LogEntry> EnhancedLogCollector::GetLogsSince(common::Time since) const {
  const std::string from = common::FormatRFC3339(since);
  // Compares the formatted timestamp text, not times. An entry is kept when its Timestamp string
  // sorts at or after the RFC 3339 form of since.
  return filter([&from](const LogEntry& entry) { return entry.Timestamp >= from; });
}

std::vector<LogEntry> EnhancedLogCollector::GetLogsBySource(std::string_view source) const {
  // Exact, case-sensitive match. Keyword levels are lower case, while browser levels are kept as
  // the page sent them.
  return filter([source](const LogEntry& entry) { return entry.Source == source; });
}

std::vector<LogEntry> EnhancedLogCollector::GetLogsByLevel(std::string_view level) const {
  return filter([level](const LogEntry& entry) { return entry.Level == level; });
}

namespace {

// Each non-blank line, trimmed; the batch goes to the file in one piece.
void CaptureTrimmed(EnhancedLogCollector& collector, std::span<const std::string_view> lines,
                    std::string_view source) {
  std::vector<std::string_view> kept;
  kept.reserve(lines.size());
  for (const std::string_view data : lines) {
    if (const std::string_view line = TrimSpace(data); !line.empty()) kept.push_back(line);
  }
  // A batch made only of blank lines writes nothing.
  if (!kept.empty()) collector.ProcessLogLines(kept, source);
}

class LogFileWriter final : public glog::Writer {
 public:
  explicit LogFileWriter(std::shared_ptr<EnhancedLogCollector> collector)
      : collector_(std::move(collector)) {}
  void Write(std::string_view data) override {
    CaptureTrimmed(*collector_, std::span(&data, 1), kBackendSource);
  }
  // The joined text is ignored; only the separate lines are captured.
  void WriteBatch(std::string_view, std::span<const std::string_view> lines) override {
    CaptureTrimmed(*collector_, lines, kBackendSource);
  }

 private:
  std::shared_ptr<EnhancedLogCollector> collector_;
};

class StructuredLogWriter final : public glog::Writer {
 public:
  StructuredLogWriter(std::shared_ptr<EnhancedLogCollector> collector, glog::WriterPtr original)
      : collector_(std::move(collector)), original_(std::move(original)) {}
  void Write(std::string_view data) override {
    if (original_) original_->Write(data);
    CaptureTrimmed(*collector_, std::span(&data, 1), kStructuredSource);
  }
  void WriteBatch(std::string_view all, std::span<const std::string_view> lines) override {
    // The original writer sees the batch before the capture does.
    if (original_) original_->WriteBatch(all, lines);
    CaptureTrimmed(*collector_, lines, kStructuredSource);
  }
  // The original output hears of it in its own way; the capture gets the notice line.
  void Dropped(std::uint64_t count) override {
    if (original_) original_->Dropped(count);
    const std::string notice = glog::DroppedNotice(count);
    const std::string_view line = notice;
    CaptureTrimmed(*collector_, std::span(&line, 1), kStructuredSource);
  }

 private:
  std::shared_ptr<EnhancedLogCollector> collector_;
  glog::WriterPtr original_;
};

}  // namespace

// Only captures; StartLogging pairs it with a separate stdout writer so the lines are still
// printed.
glog::WriterPtr NewLogFileWriter(std::shared_ptr<EnhancedLogCollector> collector) {
  return glog::Batched(std::make_shared<LogFileWriter>(std::move(collector)));
}

glog::WriterPtr NewStructuredLogWriter(std::shared_ptr<EnhancedLogCollector> collector,
                                       glog::WriterPtr original_out) {
  return glog::Batched(
      std::make_shared<StructuredLogWriter>(std::move(collector), std::move(original_out)));
}

}  // namespace app
