#pragma once

#include <map>
#include <mutex>
#include <string>

#include "glog/logger.h"

namespace glog {

// Makes new named loggers; Out() is the output they start with.
class LoggerBuilder {
 public:
  virtual ~LoggerBuilder() = default;
  virtual Logger NewLogger(const std::string& name) = 0;
  virtual WriterPtr Out() const = 0;
};

// The builder of this program: loggers pass every level and write to out (standard output
// until a capture redirects it).
class loggerBuild final : public LoggerBuilder {
 public:
  Logger NewLogger(const std::string& name) override;
  WriterPtr Out() const override;
  void SetOut(WriterPtr out);

 private:
  mutable std::mutex mu_;
  WriterPtr out_ = StdoutWriter();
};

struct TrackedLogger {
  Logger logger;
  std::string key;
};

// The process-wide registry of named loggers; it can redirect all of them at once.
class Tracker {
 public:
  static Tracker& Instance();

  Logger NewLogger(const std::string& name);
  // Every logger made so far, and every later one, writes to out from its next line on.
  void UpdateOutput(WriterPtr out);
  WriterPtr GetBuilderOutput() const;

 private:
  Tracker() = default;

  mutable std::mutex lock_;
  std::map<std::string, TrackedLogger> loggers_;
  loggerBuild builder_;
};

}  // namespace glog
