/*
 * Replaces the global plain and array operator new and delete of the benchmark binary, so each
 * allocation bumps one relaxed atomic counter before going to malloc and each delete goes straight
 * to free; Allocations reads that counter.
 */
#include "micro/alloc_counter.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<std::uint64_t> allocations{0};

void* Allocate(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  // A zero-byte request still asks malloc for one byte so each new returns a distinct pointer; a
  // failed malloc throws, as operator new must.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

namespace bench {
std::uint64_t Allocations() {
  return allocations.load(std::memory_order_relaxed);
}
}  // namespace bench

// Aligned forms are left to the library: nothing measured here over-aligns.
void* operator new(std::size_t size) {
  return Allocate(size);
}
void* operator new[](std::size_t size) {
  return Allocate(size);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
