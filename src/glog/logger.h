#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "glog/writer.h"

namespace glog {

enum class Level : std::uint8_t { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic };

std::string_view LevelText(Level level);

// Lines below this level are dropped before any formatting.
inline constexpr Level kMinimumLevel = Level::kDebug;

// The output shared by a logger and every logger derived from it; replacing it redirects all
// of them from their next line on. A mutex rather than std::atomic<WriterPtr>: libstdc++ 12's
// atomic load releases its internal lock with relaxed order, a race against a concurrent store.
class Sink {
 public:
  explicit Sink(WriterPtr out) : out_(std::move(out)) {}
  void SetOutput(WriterPtr out);
  WriterPtr Output() const;
  void Write(std::string_view line) const;

 private:
  mutable std::mutex mu_;
  WriterPtr out_;
};

// One log line under construction: members are encoded as they are added and the line is
// written in one call by Msg/Msgf/Send. An event of a disabled level does nothing. The buffer
// comes from the thread's spares and goes back to them, so that logging allocates nothing once
// a thread has logged a few lines.
class Event {
 public:
  ~Event();
  Event(Event&&) = default;
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;

  Event& Str(std::string_view key, std::string_view value);
  Event& Int(std::string_view key, std::int64_t value);
  Event& Uint(std::string_view key, std::uint64_t value);
  Event& Float(std::string_view key, double value);
  Event& Bool(std::string_view key, bool value);
  // The error's message under "error".
  Event& Err(const common::Error& err);
  // A duration as its unit-letter text.
  Event& Dur(std::string_view key, std::chrono::nanoseconds value);
  // Already-encoded JSON (an object or an array) under key.
  Event& RawJSON(std::string_view key, std::string_view json);

  void Msg(std::string_view message);
  template <typename... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (!sink_) return;
    fmt::memory_buffer message;  // on the stack for any usual message
    fmt::format_to(std::back_inserter(message), format, std::forward<Args>(args)...);
    Msg(std::string_view(message.data(), message.size()));
  }
  void Send() { Msg({}); }

  bool Enabled() const { return sink_ != nullptr; }

 private:
  friend class Logger;
  Event() = default;
  Event(std::shared_ptr<const Sink> sink, Level level, std::string_view context);
  void Key(std::string_view key);

  std::shared_ptr<const Sink> sink_;
  Level level_ = Level::kDebug;
  std::string buf_;
};

// A named structured logger. Copies share the output; With() adds a context member.
class Logger {
 public:
  // A logger that writes nowhere until given an output.
  Logger();
  Logger(std::string_view name, WriterPtr out);

  Event Trace() const { return WithLevel(Level::kTrace); }
  Event Debug() const { return WithLevel(Level::kDebug); }
  Event Info() const { return WithLevel(Level::kInfo); }
  Event Warn() const { return WithLevel(Level::kWarn); }
  Event Error() const { return WithLevel(Level::kError); }
  // Written, then the process exits with status 1.
  Event Fatal() const { return WithLevel(Level::kFatal); }
  // Written, then the process aborts.
  Event Panic() const { return WithLevel(Level::kPanic); }
  Event WithLevel(Level level) const;

  // A copy with one more context member, written after those before it.
  Logger With(std::string_view key, std::string_view value) const;

  void SetOutput(WriterPtr out) const { sink_->SetOutput(std::move(out)); }
  WriterPtr Output() const { return sink_->Output(); }

 private:
  std::shared_ptr<Sink> sink_;
  std::string context_;  // encoded members that follow "level"
};

}  // namespace glog
