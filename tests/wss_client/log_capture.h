#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "glog/tracker.h"
#include "glog/writer.h"

namespace wss_client::testing {

// Routes every named logger into memory while alive; lines are kept as parsed JSON objects.
// When the test has failed by the end, the captured lines go to standard error.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<nlohmann::json> Lines() const;
  // Lines of the "wssclient" logger with this message.
  std::vector<nlohmann::json> WithMessage(std::string_view message) const;
  std::size_t Count(std::string_view message) const { return WithMessage(message).size(); }
  // Waits until a line with this message has been written; true when one has.
  bool WaitFor(std::string_view message, std::chrono::milliseconds timeout) const;

 private:
  class Sink;
  std::shared_ptr<Sink> sink_;
  glog::WriterPtr saved_;
};

}  // namespace wss_client::testing
