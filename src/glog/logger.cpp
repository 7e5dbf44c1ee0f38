/*
 * Each log line is built as one JSON object in a reused per-thread buffer. A Logger holds its
 * encoded context and a shared Sink, and WithLevel hands out an Event that starts with the level
 * and that context. The typed setters append members, and Msg adds the time and message, writes
 * the line through the sink once, and returns the buffer to the thread's spares. Fatal and panic
 * events end the process after writing.
 */
#include "glog/logger.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "common/time_text.h"
#include "glog/json_text.h"
#include "glog/line_pipeline.h"

namespace glog {

std::string_view LevelText(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
  }
  // This is reached only for a value outside the enumerators, and gives an empty level text.
  return "";
}

void Sink::SetOutput(WriterPtr out) {
  // Swapped, so that the old output is released after the lock.
  std::lock_guard guard(mu_);
  out_.swap(out);
}

WriterPtr Sink::Output() const {
  std::lock_guard guard(mu_);
  return out_;
}

// The line goes out after the lock is released: a slow output holds up no other thread's swap.
void Sink::Write(std::string_view line) const {
  const WriterPtr out = Output();
  if (out) out->Write(line);
}

namespace {

// Fresh buffers start with room for 512 bytes. GiveBack keeps only buffers whose capacity lies
// between this and kLargestSpare.
constexpr std::size_t kLineReserve = 512;
// A line far beyond the usual keeps its buffer to itself rather than pinning the memory.
constexpr std::size_t kLargestSpare = 64 * 1024;
// A returned buffer is freed once the thread already holds four spares.
constexpr std::size_t kSparesPerThread = 4;

std::vector<std::string>& Spares() {
  thread_local std::vector<std::string> spares;
  return spares;
}

std::string TakeBuffer() {
  std::vector<std::string>& spares = Spares();
  if (spares.empty()) {
    std::string buffer;
    buffer.reserve(kLineReserve);
    return buffer;
  }
  // The spare keeps its capacity through clear, so the new line reuses its memory.
  std::string buffer = std::move(spares.back());
  spares.pop_back();
  buffer.clear();
  return buffer;
}

void GiveBack(std::string&& buffer) {
  std::vector<std::string>& spares = Spares();
  if (buffer.capacity() < kLineReserve || buffer.capacity() > kLargestSpare ||
      spares.size() >= kSparesPerThread) {
    return;
  }
  spares.push_back(std::move(buffer));
}

}  // namespace

Event::Event(std::shared_ptr<const Sink> sink, Level level, std::string_view context)
    : sink_(std::move(sink)), level_(level), buf_(TakeBuffer()) {
  buf_ += R"({"level":")";
  buf_ += LevelText(level);
  buf_ += '"';
  // The context is already encoded, with each member starting with a comma, so it follows the
  // level directly.
  buf_ += context;
}

void Event::Key(std::string_view key) {
  buf_.push_back(',');
  AppendJSONString(buf_, key);
  buf_.push_back(':');
}

Event::~Event() {
  GiveBack(std::move(buf_));
}

Event& Event::Str(std::string_view key, std::string_view value) {
  // An Event from a level below kMinimumLevel, or one already sent, has no sink, so every setter
  // returns before encoding.
  if (!sink_) return *this;
  Key(key);
  AppendJSONString(buf_, value);
  return *this;
}

Event& Event::Int(std::string_view key, std::int64_t value) {
  if (!sink_) return *this;
  Key(key);
  const fmt::format_int text(value);
  buf_.append(text.data(), text.size());
  return *this;
}

Event& Event::Uint(std::string_view key, std::uint64_t value) {
  if (!sink_) return *this;
  Key(key);
  const fmt::format_int text(value);
  buf_.append(text.data(), text.size());
  return *this;
}

Event& Event::Float(std::string_view key, double value) {
  if (!sink_) return *this;
  Key(key);
  // JSON has no literals for NaN or infinity, so those values are written as strings.
  if (std::isfinite(value)) {
    fmt::format_to(std::back_inserter(buf_), "{}", value);
  } else {
    AppendJSONString(buf_, std::isnan(value) ? "NaN" : (value > 0 ? "+Inf" : "-Inf"));
  }
  return *this;
}

Event& Event::Bool(std::string_view key, bool value) {
  if (!sink_) return *this;
  Key(key);
  buf_ += value ? "true" : "false";
  return *this;
}

Event& Event::Err(const common::Error& err) {
  return Str("error", err.Message());
}

Event& Event::Dur(std::string_view key, std::chrono::nanoseconds value) {
  return Str(key, common::FormatDuration(value));
}

Event& Event::RawJSON(std::string_view key, std::string_view json) {
  if (!sink_) return *this;
  Key(key);
  // The text is inserted as it is: unless json is valid, the line is no longer valid JSON.
  buf_ += json;
  return *this;
}

namespace {

// The line's time has whole seconds: each thread turns a second into its text once, not once
// per line.
const std::string& TimeText(common::Time now) {
  // The minimum int64 is never a current second, so the first call on each thread always formats
  // the text.
  thread_local std::int64_t second = std::numeric_limits<std::int64_t>::min();
  thread_local std::string text;
  const auto this_second = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  if (this_second != second) {
    text.clear();
    AppendJSONString(text, common::FormatRFC3339(now));
    second = this_second;
  }
  return text;
}

}  // namespace

void Event::Msg(std::string_view message) {
  if (!sink_) return;
  Key("time");
  // The time is taken when the line is sent, not when the event was started.
  buf_ += TimeText(common::Clock::now());
  if (!message.empty()) {
    Key("message");
    AppendJSONString(buf_, message);
  }
  buf_ += "}\n";
  sink_->Write(buf_);
  // After this reset, later setters and Msg calls on this event do nothing.
  sink_.reset();                              // an event writes once
  if (level_ == Level::kFatal) std::exit(1);  // exit flushes the pipeline
  if (level_ == Level::kPanic) {
    // abort skips atexit handlers, so the pipeline is flushed here first; exit, used for fatal,
    // runs them.
    Flush();
    std::abort();
  }
}

Logger::Logger() : sink_(std::make_shared<Sink>(DiscardWriter())) {}

Logger::Logger(std::string_view name, WriterPtr out)
    : sink_(std::make_shared<Sink>(out ? std::move(out) : DiscardWriter())) {
  context_ += R"(,"logger":)";
  AppendJSONString(context_, name);
}

Event Logger::WithLevel(Level level) const {
  // Below kMinimumLevel, the returned event has no sink and takes no buffer from the spares.
  if (level < kMinimumLevel) return Event();
  return Event(sink_, level, context_);
}

Logger Logger::With(std::string_view key, std::string_view value) const {
  // The copy shares the sink, so a later SetOutput on either logger redirects both; only the
  // context is separate.
  Logger copy = *this;
  copy.context_.push_back(',');
  AppendJSONString(copy.context_, key);
  copy.context_.push_back(':');
  AppendJSONString(copy.context_, value);
  return copy;
}

}  // namespace glog
