/*
 * Starts, stops and exports the log capture that App runs through an EnhancedLogCollector, with
 * every entry point serialized by loggingMu_. StartLogging picks a capture folder and a name from
 * the local time, starts the collector, and then points the standard logger and the glog tracker
 * at capture writers. StopLogging reverses this: it restores the saved outputs, flushes, and then
 * stops the collector. SaveLogsToDownloads copies the live capture file into the user's download
 * folder under a fresh timestamped name.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "app/app.h"
#include "common/owner_file.h"
#include "glog/line_pipeline.h"
#include "glog/std_logger.h"
#include "glog/tracker.h"

namespace app {
namespace {

std::tm LocalTime(common::Time at) {
  const std::time_t seconds = common::Clock::to_time_t(at);
  std::tm local{};
  // localtime_r fills a caller-owned struct, so concurrent calls do not share the library's static
  // result.
  localtime_r(&seconds, &local);
  return local;
}

// Streamed in pieces (a capture at debug level grows by hundreds of MB an hour) into an
// owner-only temporary beside the target, which takes the target's name only when complete:
// whoever opens the copy never reads half of it.
common::Status CopyFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr std::string_view kWriteFailed = "failed to write log file to Downloads";
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    return common::Fail(common::Errorf("failed to read log file: open {}: {}", from.string(),
                                       std::strerror(errno)));
  }
  // The temporary is created in the target's folder, so the final rename stays within one
  // filesystem.
  auto part = common::CreateTemporaryBeside(to);
  if (!part) {
    ::close(in);
    return common::Fail(common::Wrap(part.error(), kWriteFailed));
  }
  const int out = part->fd;
  // Closes both files and removes the partial copy. The message prefix depends on which side
  // failed.
  const auto fail = [&](std::string_view what, const std::filesystem::path& path, int code) {
    ::close(in);
    ::close(out);
    ::unlink(part->path.c_str());
    return common::Fail(common::Errorf("{}: {} {}: {}",
                                       what == "read" ? "failed to read log file" : kWriteFailed,
                                       what, path.string(), std::strerror(code)));
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    const ssize_t got = ::read(in, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail("read", from, errno);
    if (got == 0) break;
    std::string_view rest(buffer.data(), static_cast<std::size_t>(got));
    // Loops because write may accept only part of the buffer.
    while (!rest.empty()) {
      const ssize_t n = ::write(out, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail("write", part->path, errno);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(in);
  // A failed close is treated as a failed copy, because write errors can first appear when the
  // file is closed.
  if (::close(out) != 0) {
    const int code = errno;
    ::unlink(part->path.c_str());
    return common::Fail(
        common::Errorf("{}: close {}: {}", kWriteFailed, part->path.string(), std::strerror(code)));
  }
  // rename replaces any existing file with the target's name.
  if (::rename(part->path.c_str(), to.c_str()) != 0) {
    const int code = errno;
    ::unlink(part->path.c_str());
    return common::Fail(
        common::Errorf("{}: rename {}: {}", kWriteFailed, to.string(), std::strerror(code)));
  }
  return common::Ok();
}

common::Status SetFileTimes(const std::filesystem::path& path, common::Time at) {
  const auto since_epoch = at.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Example: 1.5 s after the epoch gives {1, 500000000}. The access and modification times get the
  // same value.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  const timespec stamp{static_cast<time_t>(seconds.count()), static_cast<long>(nanos.count())};
  const timespec times[2] = {stamp, stamp};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    return common::Fail(common::Errorf("chtimes {}: {}", path.string(), std::strerror(errno)));
  }
  return common::Ok();
}

}  // namespace

std::string CaptureFileName(common::Time at) {
  const std::tm local = LocalTime(at);
  // Every field is zero-padded to two digits and the year to four. Two calls within the same
  // second give the same name.
  return fmt::format("tovra-remote-access-{}-{:04}-{:02}-{:02}-{:02}-{:02}-{:02}.log",
                     kApplicationVersion, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                     local.tm_hour, local.tm_min, local.tm_sec);
}

common::Result<std::filesystem::path> App::executableDir() const {
  // An injected executable path wins. Otherwise /proc/self/exe is resolved, which works only on
  // Linux.
  std::filesystem::path exe = environment_.ExecutablePath;
  if (exe.empty()) {
    std::error_code ec;
    exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      return common::Fail(
          common::Wrap(common::Error(ec.message()), "failed to get executable path"));
    }
  }
  return exe.parent_path();
}

common::Result<std::filesystem::path> App::homeDir() const {
  if (!environment_.HomeDir.empty()) return environment_.HomeDir;
  // Order: injected home, then a non-empty $HOME, then the password entry for the real user ID.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return std::filesystem::path(entry->pw_dir);
  }
  return common::Fail(common::Error("failed to get user home directory: $HOME is not defined"));
}

// Next to the executable when that folder is writable (a portable copy), else in the user's
// state folder (an installed binary in /usr/bin).
common::Result<std::filesystem::path> App::captureDir() const {
  auto exe_dir = executableDir();
  if (!exe_dir) return common::Fail(exe_dir.error());
  // An injected Writable check takes the place of FolderWritable.
  const bool writable =
      environment_.Writable ? environment_.Writable(*exe_dir) : FolderWritable(*exe_dir);
  if (writable) return *exe_dir;
  std::filesystem::path state_home = environment_.StateHome;
  if (state_home.empty()) {
    auto home = homeDir();
    if (!home) return common::Fail(home.error());
    // Passes the raw getenv result, which is null when XDG_STATE_HOME is unset.
    state_home = StateHome(std::getenv("XDG_STATE_HOME"), *home);
  }
  const std::filesystem::path folder = state_home / kStateFolderName;
  if (auto made = EnsurePrivateFolder(folder); !made) return common::Fail(made.error());
  return folder;
}

std::string App::logFilePath() const {
  std::lock_guard guard(loggingMu_);
  return logFilePath_.string();
}

bool App::IsLoggingActive() const {
  std::lock_guard guard(loggingMu_);
  return enhancedLogCollector_ && enhancedLogCollector_->IsActive();
}

common::Status App::StartLogging() {
  std::lock_guard guard(loggingMu_);
  // Only an active collector blocks the call. A stopped one is replaced.
  if (enhancedLogCollector_ && enhancedLogCollector_->IsActive()) {
    return common::Fail(common::Error("logging is already active"));
  }
  const std::string name = CaptureFileName(common::Clock::now());
  auto dir = captureDir();
  if (!dir) return common::Fail(dir.error());
  // Set before Start. If Start fails, the path stays and the inactive collector stays, so
  // SaveLogsToDownloads still refuses.
  logFilePath_ = *dir / name;
  glog::stdlog::Printf("Starting enhanced log collection to: {}", logFilePath_.string());

  LogCollectorConfig config;
  config.Enabled = true;
  config.MaxLogsInMemory = static_cast<int>(kDefaultMaxLogs);
  config.FileOutput = logFilePath_.string();
  config.AppendToFile = false;
  config.ProcessPerLine = true;
  // The streams are not piped, so the stdout writer installed below cannot loop back into the
  // capture.
  config.CaptureStdout = false;
  config.CaptureStderr = false;
  config.CaptureBrowser = true;
  enhancedLogCollector_ = EnhancedLogCollector::New(logCollector_, std::move(config));
  if (auto started = enhancedLogCollector_->Start(); !started) {
    return common::Fail(common::Wrap(started.error(), "failed to start log collector"));
  }

  // The capture feeds the in-memory collector itself, so the collector's own writer steps aside
  // until the capture ends; the outputs in place now come back then.
  originalStdOutputs_ = glog::stdlog::Outputs();
  glog::stdlog::SetOutputs({glog::StdoutWriter(), NewLogFileWriter(enhancedLogCollector_)});
  glog::Tracker& tracker = glog::Tracker::Instance();
  originalGlogOut_ = tracker.GetBuilderOutput();
  tracker.UpdateOutput(NewStructuredLogWriter(enhancedLogCollector_, originalGlogOut_));
  // Browser capture needs a context. It runs after Start because SetupBrowserLogCapture returns
  // early when the collector is not active.
  if (ctx_) enhancedLogCollector_->SetupBrowserLogCapture(*ctx_);
  glog::stdlog::Printf(
      "Enhanced log collection started successfully (standard, structured and browser logs)");
  return common::Ok();
}

common::Status App::StopLogging() {
  std::lock_guard guard(loggingMu_);
  if (!enhancedLogCollector_ || !enhancedLogCollector_->IsActive()) {
    return common::Fail(common::Error("logging is not active"));
  }
  glog::stdlog::Printf("Stopping enhanced log collector...");
  // Restored before the flush, so no new lines reach the capture writers while the collector
  // stops.
  glog::stdlog::SetOutputs(std::exchange(originalStdOutputs_, {}));
  if (originalGlogOut_) {
    glog::Tracker::Instance().UpdateOutput(std::exchange(originalGlogOut_, nullptr));
  }
  glog::Flush();  // the lines logged during the capture land in it before its footer
  enhancedLogCollector_->Stop();
  glog::stdlog::Printf("Enhanced log collection stopped successfully");
  return common::Ok();
}

common::Status App::SaveLogsToDownloads() {
  std::lock_guard guard(loggingMu_);
  // Saving is allowed only while a capture is running.
  if (logFilePath_.empty() || !enhancedLogCollector_ || !enhancedLogCollector_->IsActive()) {
    return common::Fail(common::Error("no active log file to save"));
  }
  std::error_code ec;
  if (!std::filesystem::exists(logFilePath_, ec)) {
    return common::Fail(common::Errorf("log file does not exist: {}", logFilePath_.string()));
  }
  auto home = homeDir();
  if (!home) return common::Fail(home.error());
  std::filesystem::path config = environment_.ConfigHome;
  if (config.empty()) config = ConfigHome(std::getenv("XDG_CONFIG_HOME"), *home);
  const std::filesystem::path folder = DownloadFolder(config, *home);
  // Succeeds without error when the folder already exists.
  if (std::filesystem::create_directories(folder, ec); ec) {
    return common::Fail(common::Errorf("failed to write log file to Downloads: mkdir {}: {}",
                                       folder.string(), ec.message()));
  }
  const common::Time now = common::Clock::now();
  const std::filesystem::path target = folder / CaptureFileName(now);
  glog::stdlog::Printf("Copying log file from {} to {}", logFilePath_.string(), target.string());
  // Batched lines reach the capture file before the copy reads it. Lines logged after this point
  // can be missing from the copy.
  glog::Flush();
  if (auto copied = CopyFile(logFilePath_, target); !copied) return copied;
  // A failure to set the times only produces a warning, because the copy itself is already
  // complete.
  if (auto touched = SetFileTimes(target, now); !touched) {
    glog::stdlog::Printf("Warning: failed to update file timestamps: {}", touched.error());
  }
  glog::stdlog::Printf("Logs saved successfully to: {}", target.string());
  return common::Ok();
}

void App::stopLogCaptureOnShutdown() {
  std::lock_guard guard(loggingMu_);
  // Unlike StopLogging, this leaves the logger outputs pointing at the capture writers.
  if (!enhancedLogCollector_ || !enhancedLogCollector_->IsActive()) return;
  glog::stdlog::Printf("Stopping enhanced log collector on shutdown...");
  glog::Flush();
  enhancedLogCollector_->Stop();
}

}  // namespace app
