#pragma once

// Small helpers every fuzz target shares.

#include <cstdio>
#include <cstdlib>
#include <source_location>

#include "common/error.h"
#include "glog/std_logger.h"
#include "glog/tracker.h"
#include "glog/writer.h"

namespace fuzz {

// A property of the code under test that must hold; libFuzzer reports the abort as a crash, and
// the line named here says which property it was.
inline void Require(bool property, std::source_location where = std::source_location::current()) {
  if (property) return;
  std::fprintf(stderr, "property failed at %s:%u\n", where.file_name(),
               static_cast<unsigned>(where.line()));
  std::abort();
}

// A step that must succeed; the report names the step's error as well.
inline void RequireOk(const common::Status& status,
                      std::source_location where = std::source_location::current()) {
  if (!status) std::fprintf(stderr, "step failed: %s\n", status.error().Message().c_str());
  Require(status.has_value(), where);
}

// The loggers still format every line (that code runs too) but write nowhere, so the fuzzer's
// own output stays readable and fast.
inline void Quiet() {
  glog::Tracker::Instance().UpdateOutput(glog::DiscardWriter());
  glog::stdlog::SetOutputs({glog::DiscardWriter()});
}

}  // namespace fuzz
