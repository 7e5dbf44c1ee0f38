#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "glog/logger.h"
#include "glog/writer.h"

namespace test_support {

// Collects log lines while alive, then gives the outputs back: either every named logger's (the
// tracker's output) or only those of the loggers named. When the test has failed by then, the
// lines go to standard error: what the code logged is most of what one needs to see why.
class LogCatcher {
 public:
  LogCatcher();
  explicit LogCatcher(const glog::Logger& logger) : LogCatcher({&logger}) {}
  // The lines of several loggers, in the order they were written.
  explicit LogCatcher(std::initializer_list<const glog::Logger*> loggers);
  ~LogCatcher();
  LogCatcher(const LogCatcher&) = delete;
  LogCatcher& operator=(const LogCatcher&) = delete;

  // Everything written, as written.
  std::string Text() const;
  // Each line as its JSON object.
  std::vector<nlohmann::json> Lines() const;
  // The lines of one logger with this message.
  std::vector<nlohmann::json> WithMessage(std::string_view logger, std::string_view message) const;
  std::size_t Count(std::string_view logger, std::string_view message) const {
    return WithMessage(logger, message).size();
  }
  // How often text occurs in everything written.
  std::size_t Occurrences(std::string_view text) const;
  // Waits until such a line has been written; true when one has.
  bool WaitFor(std::string_view logger, std::string_view message,
               std::chrono::milliseconds timeout) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  // Each logger caught with its own output, or none and the tracker's output in saved_.
  std::vector<std::pair<const glog::Logger*, glog::WriterPtr>> caught_;
  glog::WriterPtr saved_;
};

}  // namespace test_support
