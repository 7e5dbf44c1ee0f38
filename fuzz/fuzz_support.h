#pragma once

// Small helpers every fuzz target shares.

#include <cstdlib>

#include "glog/std_logger.h"
#include "glog/tracker.h"
#include "glog/writer.h"

namespace fuzz {

// A property of the code under test that must hold; libFuzzer reports the abort as a crash.
inline void Require(bool property) {
  if (!property) std::abort();
}

// The loggers still format every line (that code runs too) but write nowhere, so the fuzzer's
// own output stays readable and fast.
inline void Quiet() {
  glog::Tracker::Instance().UpdateOutput(glog::DiscardWriter());
  glog::stdlog::SetOutputs({glog::DiscardWriter()});
}

}  // namespace fuzz
