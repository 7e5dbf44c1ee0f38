/*
 * Builds named loggers and keeps one entry per name so that their outputs can be switched
 * together. A second NewLogger with the same name replaces the earlier entry. NewLogger and
 * UpdateOutput both run under the tracker's lock. A logger is therefore either created before a
 * redirect and reached by its loop, or created after it with the new builder output.
 */
#include "glog/tracker.h"

namespace glog {

Logger loggerBuild::NewLogger(const std::string& name) {
  return Logger(name, Out());
}

WriterPtr loggerBuild::Out() const {
  std::lock_guard guard(mu_);
  return out_;
}

void loggerBuild::SetOut(WriterPtr out) {
  std::lock_guard guard(mu_);
  out_ = std::move(out);
}

Tracker& Tracker::Instance() {
  // Never destroyed, like the named loggers: threads may still log while the process exits.
  static Tracker& tracker = *new Tracker;
  return tracker;
}

Logger Tracker::NewLogger(const std::string& name) {
  std::lock_guard guard(lock_);
  Logger logger = builder_.NewLogger(name);
  loggers_.insert_or_assign(name, TrackedLogger{logger, name});
  return logger;
}

void Tracker::UpdateOutput(WriterPtr out) {
  std::lock_guard guard(lock_);
  builder_.SetOut(out);
  for (auto& [name, tracked] : loggers_) tracked.logger.SetOutput(out);
}

WriterPtr Tracker::GetBuilderOutput() const {
  return builder_.Out();
}

}  // namespace glog
