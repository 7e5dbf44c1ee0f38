#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace app {

// The log capture's file. Lines gather in memory and go out with one write per batch, and the
// file is synced at most once per kSyncInterval and when it closes: a busy log (a debug level
// while tunnels run) would otherwise cost a write and a sync per line. Lines written since the
// last sync are synced by the next batch that comes after the interval, or at Close. Not
// thread-safe: its owner serialises the calls.
class CaptureFile {
 public:
  using SteadyTime = std::chrono::steady_clock::time_point;
  struct Hooks {
    std::function<SteadyTime()> Now;  // default: the steady clock
    std::function<int(int)> Sync;     // default: fsync
  };
  static constexpr std::chrono::milliseconds kSyncInterval{250};

  explicit CaptureFile(Hooks hooks = {});
  ~CaptureFile();
  CaptureFile(const CaptureFile&) = delete;
  CaptureFile& operator=(const CaptureFile&) = delete;

  // Takes fd over; a file still open is closed first.
  common::Status Open(int fd);
  bool IsOpen() const { return fd_ >= 0; }
  // Ignored while closed.
  void Append(std::string_view line);
  // Writes what was appended since the last commit, then syncs when the interval has passed.
  common::Status Commit();
  // Commits, syncs and closes; the first error wins, the file is closed either way.
  common::Status Close();

 private:
  common::Status writePending();
  common::Status sync();

  Hooks hooks_;
  int fd_ = -1;
  std::string pending_;
  SteadyTime lastSync_{};
};

}  // namespace app
