/*
 * Buffers capture lines in memory and writes them out in batches to a descriptor it owns. It syncs
 * through the Sync hook at most once per kSyncInterval, measured with the Now hook. Open resets
 * the sync clock, Commit writes and may sync, and Close writes, syncs and releases the descriptor.
 */
#include "app/capture_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace app {

CaptureFile::CaptureFile(Hooks hooks) : hooks_(std::move(hooks)) {
  // Each missing hook is filled in alone, so a test may replace only the clock or only the sync.
  if (!hooks_.Now) hooks_.Now = [] { return std::chrono::steady_clock::now(); };
  if (!hooks_.Sync) hooks_.Sync = [](int fd) { return ::fsync(fd); };
}

CaptureFile::~CaptureFile() {
  (void)Close();
}

common::Status CaptureFile::Open(int fd) {
  auto closed = Close();
  fd_ = fd;
  lastSync_ = hooks_.Now();
  return closed;
}

void CaptureFile::Append(std::string_view line) {
  if (fd_ < 0) return;
  pending_.append(line);
  pending_.push_back('\n');
}

common::Status CaptureFile::Commit() {
  if (auto written = writePending(); !written) return written;
  // Example: with the last sync at t, a commit at t+100ms only writes, while one at t+300ms also
  // syncs.
  if (fd_ < 0 || hooks_.Now() - lastSync_ < kSyncInterval) return common::Ok();
  return sync();
}

common::Status CaptureFile::Close() {
  if (fd_ < 0) return common::Ok();
  common::Status result = writePending();
  // A write error wins over a sync error, yet the sync is still tried.
  if (auto synced = sync(); result && !synced) result = synced;
  ::close(std::exchange(fd_, -1));
  pending_.clear();
  return result;
}

common::Status CaptureFile::writePending() {
  if (fd_ < 0 || pending_.empty()) return common::Ok();
  std::string_view rest = pending_;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int code = n < 0 ? errno : EIO;
      // What could not be written is given up: keeping it would only grow without bound.
      pending_.clear();
      return common::Fail(common::Errorf("Failed to write to log file: {}", std::strerror(code)));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  pending_.clear();
  return common::Ok();
}

common::Status CaptureFile::sync() {
  lastSync_ = hooks_.Now();
  if (hooks_.Sync(fd_) != 0) {
    return common::Fail(common::Errorf("Failed to sync log file: {}", std::strerror(errno)));
  }
  return common::Ok();
}

}  // namespace app
