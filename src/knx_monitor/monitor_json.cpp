/*
 * Turns the monitor's fixed-size records and tunnel counters into JSON for readers, and all the
 * text is made only here. TelegramsJson maps each record of a batch through TelegramJson, which
 * leaves the address fields empty unless the record is a valid L_Data frame. CountersJson gives
 * one flat object per tunnel.
 */
#include "knx_monitor/monitor_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "common/time_text.h"
#include "knx_monitor/cemi.h"

namespace knx_monitor {
namespace {

std::string ServerText(std::uint16_t port) {
  return fmt::format("127.0.0.1:{}", port);
}

// "01 ff", and an ellipsis when the record kept only the first bytes.
std::string DataText(const Telegram& telegram) {
  // DataLength counts all of the service's bytes, but only kDataCapacity of them were kept: a
  // 20-byte payload prints its first 16 bytes, each as two lower-case hex digits, then the
  // ellipsis.
  const std::size_t kept = std::min<std::size_t>(telegram.DataLength, Telegram::kDataCapacity);
  std::string text =
      fmt::format("{:02x}", fmt::join(telegram.Data.begin(), telegram.Data.begin() + kept, " "));
  if (kept < telegram.DataLength) text += " …";
  return text;
}

nlohmann::json TelegramJson(const Telegram& t) {
  // TimeNs counts nanoseconds since 1970 on the system clock; it is cast to common::Clock's own
  // unit before the RFC 3339 text is made.
  const common::Time time{
      std::chrono::duration_cast<common::Clock::duration>(std::chrono::nanoseconds(t.TimeNs))};
  // Source, destination, priority and hops hold only for valid L_Data frames; other records show
  // them as empty text or zero.
  const bool addressed = t.Valid && t.LData;
  return {
      {"seq", t.Seq},
      {"time", common::FormatRFC3339Nano(time)},
      {"direction", t.Dir == Direction::ToHome ? "to_home" : "from_home"},
      {"server", ServerText(t.ServerPort)},
      {"channel", t.Channel},
      {"counter", t.Counter},
      {"code", t.Valid ? MessageCodeName(t.Code) : "invalid"},
      {"source", addressed ? IndividualAddressText(t.Source) : ""},
      {"destination", !addressed           ? ""
                      : t.GroupDestination ? GroupAddressText(t.Destination)
                                           : IndividualAddressText(t.Destination)},
      {"priority", addressed ? PriorityName(t.Priority) : ""},
      {"repeat", t.Repeat},
      {"hops", addressed ? t.Hops : 0},
      {"service", t.Valid ? ServiceName(t) : ""},
      {"data", DataText(t)},
      {"length", t.Length},
  };
}

}  // namespace

nlohmann::json TelegramsJson(const TelegramBatch& batch) {
  auto list = nlohmann::json::array();
  for (const Telegram& t : batch.Telegrams) list.push_back(TelegramJson(t));
  // lastSeq lets a reader ask next for what came after this batch, even when the batch is empty.
  return {{"telegrams", std::move(list)}, {"lastSeq", batch.LastSeq}};
}

nlohmann::json CountersJson(const std::vector<TunnelCounters>& counters) {
  auto list = nlohmann::json::array();
  for (const TunnelCounters& c : counters) {
    list.push_back({
        {"server", ServerText(c.ServerPort)},
        {"channel", c.Channel},
        {"tunnelling_requests_to_home", c.RequestsToHome},
        {"tunnelling_requests_from_home", c.RequestsFromHome},
        {"tunnelling_acks_to_home", c.AcksToHome},
        {"tunnelling_acks_from_home", c.AcksFromHome},
        {"tunnelling_ack_errors", c.AckErrors},
        {"repeats", c.Repeats},
        {"out_of_sequence", c.OutOfSequence},
        {"connection_state_requests", c.ConnectionStateRequests},
        {"connection_state_failures", c.ConnectionStateFailures},
        {"disconnects", c.Disconnects},
    });
  }
  return list;
}

}  // namespace knx_monitor
