#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "glog/writer.h"

namespace bench {

// A log output that costs one write(2) per line, as standard output does, and keeps nothing.
class DevNull final : public glog::Writer {
 public:
  DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~DevNull() override { ::close(fd_); }
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  void Write(std::string_view data) override {
    benchmark::DoNotOptimize(::write(fd_, data.data(), data.size()));
  }

 private:
  int fd_;
};

}  // namespace bench
