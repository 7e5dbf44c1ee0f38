/*
 * Keeps each binding's map from handler key to handler and a shared last-used clock.
 * RegisterUDPHandler touches or files keys, FindUDPHandler looks up and touches, and
 * DropIdleUDPHandlers prunes. The clocks are atomic steady_clock tick counts, so touches made
 * under the shared lock do not need the exclusive one.
 */
#include "controller/bridging/udp_handler_table.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace controller {
namespace {

// Raw steady_clock ticks. Idle limits are converted to the same tick unit before any comparison.
std::int64_t Now() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

std::int64_t LastUsed(const UDPHandlerRoute& route) {
  return route.LastUsed->load(std::memory_order_relaxed);
}

std::size_t DropIdleLocked(UDPtoWSSBinding& binding, std::int64_t now,
                           std::chrono::nanoseconds idleLimit) {
  const auto limit =
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(idleLimit).count();
  return std::erase_if(binding.UDPHandlers,
                       [&](const auto& entry) { return now - LastUsed(entry.second) > limit; });
}

}  // namespace

void RegisterUDPHandler(UDPtoWSSBinding& binding, const std::vector<std::string>& keys,
                        const std::shared_ptr<KNXUDPtoWSSHandler>& handler) {
  const std::int64_t now = Now();
  {
    std::shared_lock lock(binding.UDPHandlersMutex);
    // Fast path, taken only when every key already maps to this very handler. The atomic clocks
    // can then be stored under the read lock alone.
    const bool filed = std::ranges::all_of(keys, [&](const std::string& key) {
      const auto it = binding.UDPHandlers.find(key);
      return it != binding.UDPHandlers.end() && it->second.Handler == handler;
    });
    if (filed) {
      for (const std::string& key : keys) {
        binding.UDPHandlers.find(key)->second.LastUsed->store(now, std::memory_order_relaxed);
      }
      return;
    }
  }
  std::unique_lock lock(binding.UDPHandlersMutex);
  auto& table = binding.UDPHandlers;
  // New endpoints join the clock of an endpoint of the same frame that is filed already.
  std::shared_ptr<std::atomic<std::int64_t>> clock;
  for (const std::string& key : keys) {
    const auto it = table.find(key);
    // If several keys are filed under this handler, the clock of the last one found is shared.
    if (it != table.end() && it->second.Handler == handler) clock = it->second.LastUsed;
  }
  if (!clock) clock = std::make_shared<std::atomic<std::int64_t>>(now);
  clock->store(now, std::memory_order_relaxed);
  // insert_or_assign takes over any key that was filed under another handler.
  for (const std::string& key : keys) table.insert_or_assign(key, UDPHandlerRoute{handler, clock});
  if (table.size() <= kMaxUDPHandlersPerBinding) return;
  // Trimming starts only once the table is over its limit. Idle entries go first, then the least
  // recently used one at a time until the size fits.
  DropIdleLocked(binding, now, kUDPHandlerIdleLimit);
  while (table.size() > kMaxUDPHandlersPerBinding) {
    table.erase(std::ranges::min_element(table, {},
                                         [](const auto& entry) { return LastUsed(entry.second); }));
  }
}

std::shared_ptr<KNXUDPtoWSSHandler> FindUDPHandler(const UDPtoWSSBinding& binding,
                                                   const std::string& key) {
  std::shared_lock lock(binding.UDPHandlersMutex);
  const auto it = binding.UDPHandlers.find(key);
  if (it == binding.UDPHandlers.end()) return nullptr;
  // Each lookup refreshes the route, so a route in use survives idle drops.
  it->second.LastUsed->store(Now(), std::memory_order_relaxed);
  return it->second.Handler;
}

std::size_t DropIdleUDPHandlers(UDPtoWSSBinding& binding, std::chrono::nanoseconds idleLimit) {
  std::unique_lock lock(binding.UDPHandlersMutex);
  return DropIdleLocked(binding, Now(), idleLimit);
}

}  // namespace controller
