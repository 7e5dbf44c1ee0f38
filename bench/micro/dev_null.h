#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "glog/writer.h"

namespace bench {

// A log output that costs what standard output does, one write(2) per line or per batch of
// lines, and keeps nothing.
class DevNull final : public glog::Writer {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  void Write(std::string_view data) override {
    benchmark::DoNotOptimize(::write(fd_, data.data(), data.size()));
  }
  void WriteBatch(std::string_view all, std::span<const std::string_view>) override { Write(all); }

 private:
  int fd_;
};

}  // namespace bench
