#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>

namespace wss_client {

// "1023 B", "1.00 KB", "1.50 MB/s": binary units (1 KB = 1024 bytes), two decimals above bytes.
std::string formatBytesWithUnit(std::uint64_t value, bool is_rate);

// The four display texts of a client's traffic.
struct TrafficStats {
  std::string TotalSent;
  std::string TotalReceived;
  std::string SendRate;
  std::string ReceiveRate;
};

// Byte totals since creation, bytes since the last sample, and the last complete one-second
// sample (the rates). Safe for concurrent use.
class TrafficCounters {
 public:
  void AddSent(std::uint64_t n);
  void AddReceived(std::uint64_t n);
  // Ends a sample: the bytes since the last one become the rates and start again from 0.
  void Sample();

  std::uint64_t BytesSent() const;
  std::uint64_t BytesReceived() const;
  std::uint64_t SendRate() const;
  std::uint64_t ReceiveRate() const;
  // All four read together.
  TrafficStats Stats() const;

 private:
  mutable std::shared_mutex mu_;
  std::uint64_t tx_ = 0, rx_ = 0;
  std::uint64_t tx_since_sample_ = 0, rx_since_sample_ = 0;
  std::uint64_t tx_rate_ = 0, rx_rate_ = 0;
};

}  // namespace wss_client
