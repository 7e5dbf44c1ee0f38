#pragma once

#include <algorithm>
#include <chrono>

namespace common {

// The pause before a listener accepts again after an accept failed (out of descriptors, most
// often): from kFirst, doubling up to kLongest, and back to kFirst after an accept succeeds.
// Accepting again at once would spin on an error that lasts.
class AcceptBackoff {
 public:
  static constexpr std::chrono::milliseconds kFirst{50};
  static constexpr std::chrono::milliseconds kLongest{1000};

  std::chrono::milliseconds Next() {
    const auto pause = next_;
    next_ = std::min(next_ * 2, kLongest);
    return pause;
  }
  void Reset() { next_ = kFirst; }

 private:
  std::chrono::milliseconds next_ = kFirst;
};

}  // namespace common
