/*
 * Counts and records what passes through KNXnet/IP tunnels. Observe checks the header and decodes
 * a tunnelling request into a Telegram before it takes the lock. Under the lock it updates that
 * tunnel's counters and stores the record in the ring; the other services only touch counters.
 * tunnel finds or adds a tunnel by server port and channel, and record gives each record its
 * number. Readers copy the ring or the counters out under the same mutex.
 */
#include "knx_monitor/tunnel_monitor.h"

#include <algorithm>
#include <chrono>

#include "knx_monitor/cemi.h"

namespace knx_monitor {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::uint16_t kConnectResponse = 0x0206;
constexpr std::uint16_t kConnectionStateRequest = 0x0207;
constexpr std::uint16_t kConnectionStateResponse = 0x0208;
constexpr std::uint16_t kDisconnectRequest = 0x0209;
constexpr std::uint16_t kTunnellingRequest = 0x0420;
constexpr std::uint16_t kTunnellingAck = 0x0421;
// Structure length, channel, sequence counter and status of a tunnelling connection header.
constexpr std::size_t kConnectionHeaderSize = 4;

std::int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void TunnelMonitor::Observe(Direction direction, std::uint16_t serverPort, common::ByteView frame) {
  // Drops anything shorter than the 6-byte header, or not starting with header length 6 and
  // protocol version 0x10.
  if (frame.size() < kHeaderSize || frame[0] != 0x06 || frame[1] != 0x10) return;
  // The service type is big-endian in bytes 2 and 3, so 0x04 0x20 gives a tunnelling request.
  const auto service = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
  const common::ByteView body = frame.subspan(kHeaderSize);
  const bool toHome = direction == Direction::ToHome;

  if (service == kTunnellingRequest) {
    Telegram telegram;
    telegram.TimeNs = NowNs();
    telegram.Dir = direction;
    telegram.ServerPort = serverPort;
    if (body.size() >= 3) {
      telegram.Channel = body[1];
      telegram.Counter = body[2];
    }
    // body[0] is the connection header's own length, and the cEMI frame starts right after it. So
    // it must be at least 4 and must fit within the body.
    if (body.size() >= kConnectionHeaderSize && body[0] >= kConnectionHeaderSize &&
        body[0] <= body.size()) {
      DecodeCEMI(body.subspan(body[0]), telegram);
    } else {
      DecodeCEMI({}, telegram);
      telegram.Length = static_cast<std::uint16_t>(body.size());
    }
    std::lock_guard lock(mu_);
    if (Tunnel* t = tunnel(serverPort, telegram.Channel)) {
      auto& counters = t->Counters;
      ++(toHome ? counters.RequestsToHome : counters.RequestsFromHome);
      // Index 0 follows requests to home and index 1 those from home; -1 means no request has been
      // seen since the tunnel was new or reset.
      std::int16_t& last = t->LastCounter[toHome ? 0 : 1];
      if (last == telegram.Counter) {
        ++counters.Repeats;
        telegram.Repeat = true;
      } else if (last >= 0 && telegram.Counter != ((last + 1) & 0xFF)) {
        ++counters.OutOfSequence;
      }
      last = telegram.Counter;
    }
    // The request is recorded even when the tunnel table is full and nothing was counted.
    record(telegram);
    return;
  }

  std::lock_guard lock(mu_);
  switch (service) {
    case kTunnellingAck:
      if (body.size() < kConnectionHeaderSize) return;
      if (Tunnel* t = tunnel(serverPort, body[1])) {
        ++(toHome ? t->Counters.AcksToHome : t->Counters.AcksFromHome);
        // Byte 3 of the connection header is the ack's status, and any nonzero value counts as an
        // error.
        if (body[3] != 0) ++t->Counters.AckErrors;
      }
      return;
    case kConnectionStateRequest:
      if (body.empty()) return;
      if (Tunnel* t = tunnel(serverPort, body[0])) ++t->Counters.ConnectionStateRequests;
      return;
    case kConnectionStateResponse:
      if (body.size() < 2) return;
      if (Tunnel* t = tunnel(serverPort, body[0]); t && body[1] != 0) {
        ++t->Counters.ConnectionStateFailures;
      }
      return;
    case kConnectResponse:
      // A channel number comes back after its tunnel ended; the new tunnel counts from zero.
      if (body.size() < 2 || body[1] != 0) return;
      if (Tunnel* t = tunnel(serverPort, body[0])) t->LastCounter[0] = t->LastCounter[1] = -1;
      return;
    case kDisconnectRequest:
      if (body.empty()) return;
      if (Tunnel* t = tunnel(serverPort, body[0])) {
        ++t->Counters.Disconnects;
        t->LastCounter[0] = t->LastCounter[1] = -1;
      }
      return;
    default:
      return;
  }
}

TunnelMonitor::Tunnel* TunnelMonitor::tunnel(std::uint16_t serverPort, std::uint8_t channel) {
  for (Tunnel& t : tunnels_) {
    if (t.Counters.ServerPort == serverPort && t.Counters.Channel == channel) return &t;
  }
  if (tunnels_.size() >= kMaxTunnels) return nullptr;
  Tunnel& made = tunnels_.emplace_back();
  made.Counters.ServerPort = serverPort;
  made.Counters.Channel = channel;
  return &made;
}

void TunnelMonitor::record(const Telegram& telegram) {
  if (ring_.empty()) ring_.resize(kCapacity);
  Telegram& slot = ring_[next_];
  slot = telegram;
  // Numbers start at 1 and keep growing across Clear, so each record's number is one above the one
  // before it.
  slot.Seq = ++lastSeq_;
  next_ = (next_ + 1) % kCapacity;
  size_ = std::min(size_ + 1, kCapacity);
}

TelegramBatch TunnelMonitor::TelegramsAfter(std::uint64_t afterSeq) const {
  TelegramBatch batch;
  std::lock_guard lock(mu_);
  batch.LastSeq = lastSeq_;
  // The ring holds consecutive numbers, so the first one wanted is found by arithmetic.
  const std::uint64_t oldest = lastSeq_ - size_ + 1;
  // For example, lastSeq_ 7000 with 5000 records held gives oldest 2001. Then afterSeq 6990 skips
  // 4990 and returns 6991 to 7000; an afterSeq below oldest returns all, and one at or above
  // lastSeq_ returns none.
  const std::size_t skip =
      afterSeq < oldest
          ? 0
          : static_cast<std::size_t>(std::min<std::uint64_t>(afterSeq - oldest + 1, size_));
  batch.Telegrams.reserve(size_ - skip);
  // This is the index of the oldest record: next_ minus size_, wrapped. After Clear, size_ is 0
  // and the loop is empty.
  const std::size_t first = (next_ + kCapacity - size_) % kCapacity;
  for (std::size_t i = skip; i < size_; ++i) {
    batch.Telegrams.push_back(ring_[(first + i) % kCapacity]);
  }
  return batch;
}

std::vector<TunnelCounters> TunnelMonitor::Counters() const {
  std::lock_guard lock(mu_);
  std::vector<TunnelCounters> counters;
  counters.reserve(tunnels_.size());
  for (const Tunnel& t : tunnels_) counters.push_back(t.Counters);
  return counters;
}

void TunnelMonitor::Clear() {
  std::lock_guard lock(mu_);
  size_ = 0;
  for (Tunnel& t : tunnels_) {
    const TunnelCounters kept = t.Counters;
    t.Counters = {};
    t.Counters.ServerPort = kept.ServerPort;
    t.Counters.Channel = kept.Channel;
  }
}

}  // namespace knx_monitor
