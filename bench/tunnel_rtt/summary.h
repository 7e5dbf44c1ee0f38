/*
 * Sorts the samples and picks nearest-rank percentiles, where rank is ceil(fraction × n) clamped
 * to 1..n. With 10 samples, 0.9 gives rank 9 (index 8) and 0.99 gives rank 10, the maximum. An
 * empty input gives all zeros.
 */
#pragma once

// Order statistics of a set of samples, nearest-rank.

#include <algorithm>
#include <cmath>
#include <vector>

namespace bench {

struct Summary {
  double Median = 0, P90 = 0, P99 = 0, Max = 0;
};

inline double NearestRank(const std::vector<double>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  const auto rank =
      static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

inline Summary Summarize(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return {};
  return {NearestRank(samples, 0.5), NearestRank(samples, 0.9), NearestRank(samples, 0.99),
          samples.back()};
}

}  // namespace bench
