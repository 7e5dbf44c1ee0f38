/*
 * Holds the process-wide state of the plain-text logger and formats each line. Print builds the
 * whole line first. It then copies the shared pointer to the writer list under the mutex and
 * writes outside the lock. SetOutputs can therefore replace the list while other threads are still
 * writing: each printer keeps the list it took until it finishes. The state is allocated once and
 * never freed, so late logging during exit still finds it.
 */
#include "glog/std_logger.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/time_text.h"

namespace glog::stdlog {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const std::vector<WriterPtr>> outputs =
      std::make_shared<const std::vector<WriterPtr>>(std::vector<WriterPtr>{StderrWriter()});
  std::atomic<bool> short_file = false;
};

State& Get() {
  // Never destroyed: threads may still log while the process exits.
  static State& state = *new State;
  return state;
}

std::string_view BaseName(std::string_view path) {
  const auto slash = path.find_last_of('/');
  // For "src/a/b.cpp" this gives "b.cpp"; a path with no slash is returned whole.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

void SetOutputs(std::vector<WriterPtr> outputs) {
  auto shared = std::make_shared<const std::vector<WriterPtr>>(std::move(outputs));
  std::lock_guard guard(Get().mu);
  Get().outputs = std::move(shared);
}

std::vector<WriterPtr> Outputs() {
  std::lock_guard guard(Get().mu);
  return *Get().outputs;
}

void SetShortFile(bool enabled) {
  Get().short_file = enabled;
}

void Print(std::string_view message, std::source_location where) {
  State& state = Get();
  std::string line = common::FormatLogPrefixTime(common::Clock::now());
  line += ' ';
  if (state.short_file) {
    line += fmt::format("{}:{}: ", BaseName(where.file_name()), where.line());
  }
  line += message;
  // An empty or unterminated message gets exactly one newline; one already ending in a newline
  // gets none, so "a\n" stays a single line.
  if (line.empty() || line.back() != '\n') line += '\n';

  std::shared_ptr<const std::vector<WriterPtr>> outputs;
  {
    std::lock_guard guard(state.mu);
    outputs = state.outputs;
  }
  for (const WriterPtr& out : *outputs) out->Write(line);
}

}  // namespace glog::stdlog
