#pragma once

#include <fmt/format.h>

#include <source_location>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "glog/writer.h"

// The process-wide plain-text logger: "YYYY/MM/DD HH:MM:SS message\n", by default to standard
// error. The shell, the bound methods and the log capture write through it.
namespace glog::stdlog {

// Every line goes to each writer in turn.
void SetOutputs(std::vector<WriterPtr> outputs);
std::vector<WriterPtr> Outputs();
// Adds "file.cpp:123: " (the caller's file base name and line) after the time.
void SetShortFile(bool enabled);

void Print(std::string_view message, std::source_location where = std::source_location::current());

template <typename... Args>
struct FormatAt {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <typename S>
  consteval FormatAt(const S& text, std::source_location loc = std::source_location::current())
      : format(text), where(loc) {}
};

template <typename... Args>
void Printf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  Print(fmt::format(format.format, std::forward<Args>(args)...), format.where);
}

}  // namespace glog::stdlog
