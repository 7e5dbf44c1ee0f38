/*
 * Formats byte counts for display and keeps traffic counters behind one shared mutex. AddSent and
 * AddReceived add to the running totals and to the per-sample counts under an exclusive lock.
 * Sample moves the per-sample counts into the rates. Readers take a shared lock. A rate is the
 * byte count of one sample interval, so it is per second only when Sample is called once a second.
 */
#include "wss_client/traffic.h"

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace wss_client {

std::string formatBytesWithUnit(std::uint64_t value, bool is_rate) {
  constexpr std::uint64_t kKB = 1024, kMB = kKB * 1024, kGB = kMB * 1024;
  const char* suffix = is_rate ? "/s" : "";
  // Below 1024 the count is printed whole, e.g. 1023 gives "1023 B".
  if (value < kKB) return fmt::format("{} B{}", value, suffix);
  const auto scaled = [&](std::uint64_t unit, const char* name) {
    // For example, 1536 with is_rate gives 1536 / 1024 = 1.50, printed as "1.50 KB/s".
    return fmt::format("{:.2f} {}{}", static_cast<double>(value) / static_cast<double>(unit), name,
                       suffix);
  };
  if (value < kMB) return scaled(kKB, "KB");
  if (value < kGB) return scaled(kMB, "MB");
  return scaled(kGB, "GB");
}

void TrafficCounters::AddSent(std::uint64_t n) {
  const std::unique_lock lock(mu_);
  tx_ += n;
  tx_since_sample_ += n;
}

void TrafficCounters::AddReceived(std::uint64_t n) {
  const std::unique_lock lock(mu_);
  rx_ += n;
  rx_since_sample_ += n;
}

void TrafficCounters::Sample() {
  const std::unique_lock lock(mu_);
  // exchange reads and zeroes each pending count inside one locked step, so no byte added by
  // another thread is lost between the read and the reset.
  tx_rate_ = std::exchange(tx_since_sample_, 0);
  rx_rate_ = std::exchange(rx_since_sample_, 0);
}

std::uint64_t TrafficCounters::BytesSent() const {
  const std::shared_lock lock(mu_);
  return tx_;
}

std::uint64_t TrafficCounters::BytesReceived() const {
  const std::shared_lock lock(mu_);
  return rx_;
}

std::uint64_t TrafficCounters::SendRate() const {
  const std::shared_lock lock(mu_);
  return tx_rate_;
}

std::uint64_t TrafficCounters::ReceiveRate() const {
  const std::shared_lock lock(mu_);
  return rx_rate_;
}

TrafficStats TrafficCounters::Stats() const {
  const std::shared_lock lock(mu_);
  // One shared lock covers all four reads, so totals and rates come from the same moment.
  return {formatBytesWithUnit(tx_, false), formatBytesWithUnit(rx_, false),
          formatBytesWithUnit(tx_rate_, true), formatBytesWithUnit(rx_rate_, true)};
}

}  // namespace wss_client
