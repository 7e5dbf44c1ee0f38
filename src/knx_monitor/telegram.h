#pragma once

#include <array>
#include <cstdint>

namespace knx_monitor {

enum class Direction : std::uint8_t { ToHome, FromHome };

// One tunnelled cEMI frame as the monitor keeps it: fixed size and trivially copyable, so that
// recording it on the tunnel's path neither allocates nor formats. Texts are made on reading.
struct Telegram {
  static constexpr std::size_t kDataCapacity = 16;

  std::uint64_t Seq = 0;
  std::int64_t TimeNs = 0;  // system clock, since 1970
  Direction Dir = Direction::ToHome;
  std::uint16_t ServerPort = 0;  // the local server the tunnel runs through
  std::uint8_t Channel = 0;
  std::uint8_t Counter = 0;
  std::uint16_t Length = 0;  // of the cEMI frame
  bool Valid = false;        // false: too short or inconsistent to be cEMI
  std::uint8_t Code = 0;     // cEMI message code
  // The fields below hold for L_Data frames only.
  bool LData = false;
  std::uint16_t Source = 0;
  std::uint16_t Destination = 0;
  bool GroupDestination = false;
  std::uint8_t Priority = 0;  // 0 system, 1 normal, 2 urgent, 3 low
  bool Repeat = false;
  std::uint8_t Hops = 0;
  bool ControlPDU = false;  // a transport-layer control frame (T_Connect, T_ACK, ...)
  std::uint8_t TPCI = 0;
  std::uint16_t APCI = 0;  // 10 bits; the 4-bit services keep their low 6 bits clear
  // The service's data: of an L_Data frame the application data, of any other cEMI frame (or
  // an invalid one) its bytes after the message code. Only the first kDataCapacity are kept.
  std::uint16_t DataLength = 0;
  std::array<std::uint8_t, kDataCapacity> Data{};
};

}  // namespace knx_monitor
