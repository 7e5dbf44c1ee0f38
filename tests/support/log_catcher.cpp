/*
 * Sends glog output into an in-memory sink while a LogCatcher lives, then restores the previous
 * outputs. With no loggers named it swaps the tracker's builder output. With loggers named it
 * swaps each logger's output and remembers the one before. Every query reads a snapshot of the
 * sink, and Lines parses each non-empty line as JSON. If the test has failed by destruction time,
 * the caught text goes to standard error.
 */
#include "support/log_catcher.h"

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <thread>

#include "glog/tracker.h"

namespace test_support {

class LogCatcher::Sink : public glog::Writer {
 public:
  void Write(std::string_view data) override {
    const std::lock_guard lock(mu_);
    // Writes may come from several threads; the mutex keeps lines_ consistent, and Lines returns a
    // copy, so readers never hold the lock.
    lines_.emplace_back(data);
  }
  std::vector<std::string> Lines() const {
    const std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  // One entry per write: the writers hand over whole lines.
  std::vector<std::string> lines_;
};

LogCatcher::LogCatcher()
    : sink_(std::make_shared<Sink>()), saved_(glog::Tracker::Instance().GetBuilderOutput()) {
  glog::Tracker::Instance().UpdateOutput(sink_);
}

LogCatcher::LogCatcher(std::initializer_list<const glog::Logger*> loggers)
    : sink_(std::make_shared<Sink>()) {
  for (const glog::Logger* logger : loggers) {
    // Each logger's previous output is stored before the swap, so the destructor can give it back.
    caught_.emplace_back(logger, logger->Output());
    logger->SetOutput(sink_);
  }
}

LogCatcher::~LogCatcher() {
  // An empty caught_ selects the tracker path taken by the default constructor.
  if (caught_.empty()) {
    glog::Tracker::Instance().UpdateOutput(saved_);
  } else {
    for (const auto& [logger, previous] : caught_) logger->SetOutput(previous);
  }
  // HasFailure covers every failure recorded so far in the running test.
  if (::testing::Test::HasFailure()) std::cerr << Text();
}

std::size_t LogCatcher::Occurrences(std::string_view text) const {
  const std::string all = Text();
  std::size_t count = 0;
  // Each search resumes one past the last hit, so overlapping hits count: "aa" in "aaa" gives 2.
  for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

std::string LogCatcher::Text() const {
  std::string text;
  for (const auto& line : sink_->Lines()) text += line;
  return text;
}

std::vector<nlohmann::json> LogCatcher::Lines() const {
  std::vector<nlohmann::json> out;
  for (const auto& written : sink_->Lines()) {
    // A write may hold several lines.
    std::string_view rest = written;
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const std::string_view line = rest.substr(0, end);
      // Empty pieces between newlines are skipped; a last piece with no newline is still parsed.
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return out;
}

std::vector<nlohmann::json> LogCatcher::WithMessage(std::string_view logger,
                                                    std::string_view message) const {
  std::vector<nlohmann::json> out;
  for (auto& line : Lines()) {
    // value() falls back to "" when a field is absent, so a line lacking logger or message never
    // matches a non-empty query.
    if (line.value("logger", "") == logger && line.value("message", "") == message) {
      out.push_back(std::move(line));
    }
  }
  return out;
}

bool LogCatcher::WaitFor(std::string_view logger, std::string_view message,
                         std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls every 5 ms, and each check re-parses all lines caught so far.
  while (Count(logger, message) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace test_support
