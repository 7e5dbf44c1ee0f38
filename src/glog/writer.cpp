/*
 * Provides the standard output, standard error and discard writers as singletons that live for the
 * whole process, plus the default report of dropped lines. The two descriptor writers are wrapped
 * by Batched. Their WriteBatch passes the already concatenated text to a single write loop instead
 * of one call per line.
 */
#include "glog/writer.h"

#include <unistd.h>

#include <cerrno>

#include "glog/line_pipeline.h"

namespace glog {
namespace {

// Only whole lines per write(2): lines stay whole when other processes share the descriptor.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  void WriteBatch(std::string_view all, std::span<const std::string_view>) override { Write(all); }
  void Write(std::string_view data) override {
    // write(2) may accept only part of the data, so the loop removes what was taken and tries
    // again. EINTR retries; any other error, or a write of zero bytes, abandons the rest silently.
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
};

class NullWriter final : public Writer {
 public:
  void Write(std::string_view) override {}
};

}  // namespace

std::string DroppedNotice(std::uint64_t count) {
  return "warning: the log writer fell behind and dropped " + std::to_string(count) + " lines\n";
}

void Writer::Dropped(std::uint64_t count) {
  Write(DroppedNotice(count));
}

WriterPtr StdoutWriter() {
  static const WriterPtr& writer = *new WriterPtr(
      Batched(std::make_shared<FdWriter>(STDOUT_FILENO)));  // outlives exiting threads
  return writer;
}

WriterPtr StderrWriter() {
  static const WriterPtr& writer = *new WriterPtr(
      Batched(std::make_shared<FdWriter>(STDERR_FILENO)));  // outlives exiting threads
  return writer;
}

WriterPtr DiscardWriter() {
  static const WriterPtr& writer =
      *new WriterPtr(std::make_shared<NullWriter>());  // outlives exiting threads
  return writer;
}

}  // namespace glog
