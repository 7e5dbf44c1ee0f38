#pragma once

// Heap allocations made by this process, counted by the replacement operator new of the
// benchmark binary (all threads together).

#include <benchmark/benchmark.h>

#include <cstdint>

namespace bench {

std::uint64_t Allocations();

// Counts allocations from construction to Report, and reports them per item as "allocs/op".
class AllocationScope {
 public:
  AllocationScope() : start_(Allocations()) {}
  void Report(benchmark::State& state, std::int64_t items) const {
    const auto made = static_cast<double>(Allocations() - start_);
    state.counters["allocs/op"] = items > 0 ? made / static_cast<double>(items) : 0;
  }

 private:
  std::uint64_t start_;
};

}  // namespace bench
