/*
 * Swaps the process-wide log output for an in-memory sink while a LogCapture lives, and restores
 * the saved output when it is destroyed. Each Write call is stored as one string and parsed as
 * JSON on every query. As a result, WithMessage, Count and WaitFor all re-read the whole capture
 * each time they run. WaitFor polls Count every 5 ms until its deadline passes.
 */
#include "wss_client/log_capture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace wss_client::testing {

class LogCapture::Sink : public glog::Writer {
 public:
  // Logging may happen on any thread, so appends are made under the mutex; each call becomes one
  // entry, which Lines later parses as one JSON object.
  void Write(std::string_view data) override {
    const std::lock_guard lock(mu_);
    lines_.emplace_back(data);
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mu_);
    // Returns a copy so callers can iterate without holding the lock while other threads keep
    // logging.
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

LogCapture::LogCapture()
    : sink_(std::make_shared<Sink>()), saved_(glog::Tracker::Instance().GetBuilderOutput()) {
  glog::Tracker::Instance().UpdateOutput(sink_);
}

LogCapture::~LogCapture() {
  // The saved output is restored first, so nothing logged after this point reaches the sink being
  // dumped.
  glog::Tracker::Instance().UpdateOutput(saved_);
  // A failed test shows what the client logged, which is most of what one needs to see why.
  if (::testing::Test::HasFailure()) {
    for (const auto& line : sink_->Lines()) std::cerr << line;
  }
}

std::vector<nlohmann::json> LogCapture::Lines() const {
  std::vector<nlohmann::json> out;
  // nlohmann::json::parse throws on an entry that is not valid JSON, and the exception reaches the
  // calling test.
  for (const auto& line : sink_->Lines()) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> LogCapture::WithMessage(std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (auto& line : Lines()) {
    // A line missing either field compares as an empty string and is skipped.
    if (line.value("logger", "") == "wssclient" && line.value("message", "") == message) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

bool LogCapture::WaitFor(std::string_view message, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The count is checked before the deadline, so a message already present returns true even with
  // a zero timeout.
  while (Count(message) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace wss_client::testing
