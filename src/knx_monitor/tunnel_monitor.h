#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "common/text.h"
#include "knx_monitor/telegram.h"

namespace knx_monitor {

// What one tunnel (a local server and a channel the interface assigned) has carried.
struct TunnelCounters {
  std::uint16_t ServerPort = 0;
  std::uint8_t Channel = 0;
  std::uint64_t RequestsToHome = 0;
  std::uint64_t RequestsFromHome = 0;
  std::uint64_t AcksToHome = 0;
  std::uint64_t AcksFromHome = 0;
  std::uint64_t AckErrors = 0;
  std::uint64_t Repeats = 0;
  std::uint64_t OutOfSequence = 0;
  std::uint64_t ConnectionStateRequests = 0;
  std::uint64_t ConnectionStateFailures = 0;
  std::uint64_t Disconnects = 0;
};

struct TelegramBatch {
  std::vector<Telegram> Telegrams;  // oldest first
  std::uint64_t LastSeq = 0;        // the newest held, or the last ever given out after a clear
};

// Watches the KNXnet/IP frames of one binding's tunnels in both directions: keeps the last
// kCapacity tunnelled telegrams and counts what each tunnel carried. Observe runs on the
// tunnel's path: it decodes into a fixed-size record and takes one short lock, no allocation
// once the ring exists; everything that makes text happens on reading.
class TunnelMonitor {
 public:
  static constexpr std::size_t kCapacity = 5000;
  // Tunnels are few (a channel per tool connection); a flood of forged channels stops being
  // counted here rather than growing without bound.
  static constexpr std::size_t kMaxTunnels = 256;

  void Observe(Direction direction, std::uint16_t serverPort, common::ByteView frame);

  TelegramBatch TelegramsAfter(std::uint64_t afterSeq) const;
  std::vector<TunnelCounters> Counters() const;
  // Empties the ring and the counters; sequence numbers go on growing, so that a reader's
  // position stays meaningful.
  void Clear();

 private:
  struct Tunnel {
    TunnelCounters Counters;
    // The last request's sequence counter per direction, to tell repeats and gaps.
    std::int16_t LastCounter[2] = {-1, -1};
  };

  Tunnel* tunnel(std::uint16_t serverPort, std::uint8_t channel);
  void record(const Telegram& telegram);

  mutable std::mutex mu_;
  std::vector<Telegram> ring_;  // allocated with the first telegram
  std::size_t next_ = 0;        // where the next record goes
  std::size_t size_ = 0;
  std::uint64_t lastSeq_ = 0;
  std::vector<Tunnel> tunnels_;
};

}  // namespace knx_monitor
