/*
 * Decodes cEMI frames into the fixed-size Telegram record and turns its fields into names and
 * address text. DecodeCEMI clears the flags and checks the additional-information length. It then
 * passes L_Data message codes to DecodeLData, which reads the control fields, addresses and TPCI
 * and splits the APCI from its data. For any other code it keeps the bytes after the message code
 * as data. Payload goes into Telegram::Data up to kDataCapacity, while DataLength keeps the full
 * length. MessageCodeName and ServiceName look codes up in the tables below and fall back to hex.
 */
#include "knx_monitor/cemi.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

namespace knx_monitor {
namespace {

// These are the three L_Data message codes: request, confirmation and indication. IsLData accepts
// exactly these.
constexpr std::uint8_t kLDataReq = 0x11;
constexpr std::uint8_t kLDataCon = 0x2E;
constexpr std::uint8_t kLDataInd = 0x29;

// Message code, additional-information length, control fields, source, destination, length
// and the TPCI octet: the least an L_Data frame holds.
constexpr std::size_t kLDataMinimum = 10;

// DataLength keeps the full size even when Data holds only the first kDataCapacity bytes, so
// readers can tell when data was cut.
void KeepData(Telegram& record, common::ByteView data) {
  record.DataLength = static_cast<std::uint16_t>(data.size());
  const std::size_t kept = std::min(data.size(), Telegram::kDataCapacity);
  std::copy_n(data.begin(), kept, record.Data.begin());
}

// DataLength counts the extra leading byte. Example: low6 of 4 with two rest bytes gives Data {04,
// hi, lo} and DataLength 3.
void KeepDataAfterLow6(Telegram& record, std::uint8_t low6, common::ByteView rest) {
  record.DataLength = static_cast<std::uint16_t>(rest.size() + 1);
  record.Data[0] = low6;
  const std::size_t kept = std::min(rest.size(), Telegram::kDataCapacity - 1);
  std::copy_n(rest.begin(), kept, record.Data.begin() + 1);
}

bool IsLData(std::uint8_t code) {
  return code == kLDataReq || code == kLDataCon || code == kLDataInd;
}

// DecodeCEMI has already checked that frame has 2 bytes and that its additional information fits.
// record.Code must already be set, because Repeat reads it.
bool DecodeLData(common::ByteView frame, Telegram& record) {
  const std::size_t info = frame[1];
  // With info 0 at least 10 bytes are needed, which leaves 8 in rest (control1, control2, two
  // source, two destination, length, TPCI), so rest[0] to rest[7] are in bounds.
  if (frame.size() < kLDataMinimum + info) return false;
  const common::ByteView rest = frame.subspan(2 + info);
  const std::uint8_t control1 = rest[0];
  const std::uint8_t control2 = rest[1];
  const std::size_t length = rest[6];
  // The length byte counts the APDU bytes after TPCI, and the frame must end exactly there. Extra
  // or missing bytes reject the frame.
  if (rest.size() != 8 + length) return false;

  record.LData = true;
  // Priority comes from bits 2 and 3 of control1.
  record.Priority = (control1 >> 2) & 0x03;
  // In an indication a clear repeat bit marks a repetition on the bus; in a request or
  // confirmation it only allows one.
  record.Repeat = record.Code == kLDataInd && (control1 & 0x20) == 0;
  // Bit 7 of control2 is the destination address type, and bits 4 to 6 are the hop count.
  record.GroupDestination = (control2 & 0x80) != 0;
  record.Hops = (control2 >> 4) & 0x07;
  record.Source = static_cast<std::uint16_t>(rest[2] << 8 | rest[3]);
  record.Destination = static_cast<std::uint16_t>(rest[4] << 8 | rest[5]);
  record.TPCI = rest[7];

  const common::ByteView apdu = rest.subspan(8);
  // When the TPCI top bit is set the PDU is a control PDU (connect, disconnect, ack), which
  // carries no APDU. It is valid only when the length byte was 0.
  if ((record.TPCI & 0x80) != 0) {
    record.ControlPDU = true;
    return apdu.empty();
  }
  if (apdu.empty()) return false;
  // The 10-bit APCI joins the TPCI's low two bits with the first APDU byte, and short4 is its top
  // four bits. Example: TPCI 0x00 with apdu[0] 0x81 gives APCI 0x081, short4 2 and low6 1.
  const std::uint16_t apci = static_cast<std::uint16_t>((record.TPCI & 0x03) << 8 | apdu[0]);
  const unsigned short4 = apci >> 6;
  const std::uint8_t low6 = apdu[0] & 0x3F;
  const common::ByteView after = apdu.subspan(1);
  // For a read (0) only the bytes after are data. A response or write with nothing after keeps
  // low6 as its one-byte value: apdu {81} gives Data {01}. With bytes after, low6 is dropped: {80
  // 12 34} gives Data {12 34}.
  if (short4 <= 2) {
    // Group values of up to six bits travel in the APCI octet itself.
    record.APCI = static_cast<std::uint16_t>(short4 << 6);
    if (short4 == 0) {
      KeepData(record, after);
    } else if (after.empty()) {
      KeepDataAfterLow6(record, low6, {});
    } else {
      KeepData(record, after);
    }
  } else if (short4 == 0x0B || short4 == 0x0F) {
    record.APCI = apci;
    KeepData(record, after);
  } else {
    // Counts, channels and descriptor types sit in the low six bits: part of what was asked.
    record.APCI = static_cast<std::uint16_t>(short4 << 6);
    KeepDataAfterLow6(record, low6, after);
  }
  return true;
}

// Searched linearly by MessageCodeName. The declared size must match the entries: more fail to
// compile, and fewer leave zero-code entries with empty names that would match code 0x00.
constexpr std::array<std::pair<std::uint8_t, std::string_view>, 23> kMessageCodes{{
    {0x11, "L_Data.req"},
    {0x2E, "L_Data.con"},
    {0x29, "L_Data.ind"},
    {0x10, "L_Raw.req"},
    {0x2D, "L_Raw.ind"},
    {0x2F, "L_Raw.con"},
    {0x2B, "L_Busmon.ind"},
    {0x13, "L_Poll_Data.req"},
    {0x25, "L_Poll_Data.con"},
    {0x41, "T_Data_Connected.req"},
    {0x89, "T_Data_Connected.ind"},
    {0x4A, "T_Data_Individual.req"},
    {0x94, "T_Data_Individual.ind"},
    {0xFC, "M_PropRead.req"},
    {0xFB, "M_PropRead.con"},
    {0xF6, "M_PropWrite.req"},
    {0xF5, "M_PropWrite.con"},
    {0xF7, "M_PropInfo.ind"},
    {0xF8, "M_FuncPropCommand.req"},
    {0xF9, "M_FuncPropStateRead.req"},
    {0xFA, "M_FuncPropCommand.con"},
    {0xF1, "M_Reset.req"},
    {0xF0, "M_Reset.ind"},
}};

// Indexed by APCI >> 6 (0 to 15). The empty names at 0x0B and 0x0F send ServiceName on to
// kLongServices.
constexpr std::array<std::string_view, 16> kShortServices{"GroupValueRead",
                                                          "GroupValueResponse",
                                                          "GroupValueWrite",
                                                          "IndividualAddressWrite",
                                                          "IndividualAddressRead",
                                                          "IndividualAddressResponse",
                                                          "ADC_Read",
                                                          "ADC_Response",
                                                          "MemoryRead",
                                                          "MemoryResponse",
                                                          "MemoryWrite",
                                                          "",
                                                          "DeviceDescriptorRead",
                                                          "DeviceDescriptorResponse",
                                                          "Restart",
                                                          ""};

// Matched against the full 10-bit APCI kept for short codes 0x0B and 0x0F.
constexpr std::array<std::pair<std::uint16_t, std::string_view>, 38> kLongServices{{
    {0x2C0, "UserMemoryRead"},
    {0x2C1, "UserMemoryResponse"},
    {0x2C2, "UserMemoryWrite"},
    {0x2C5, "UserManufacturerInfoRead"},
    {0x2C6, "UserManufacturerInfoResponse"},
    {0x2C7, "FunctionPropertyCommand"},
    {0x2C8, "FunctionPropertyStateRead"},
    {0x2C9, "FunctionPropertyStateResponse"},
    {0x3D1, "AuthorizeRequest"},
    {0x3D2, "AuthorizeResponse"},
    {0x3D3, "KeyWrite"},
    {0x3D4, "KeyResponse"},
    {0x3D5, "PropertyValueRead"},
    {0x3D6, "PropertyValueResponse"},
    {0x3D7, "PropertyValueWrite"},
    {0x3D8, "PropertyDescriptionRead"},
    {0x3D9, "PropertyDescriptionResponse"},
    {0x3DA, "NetworkParameterRead"},
    {0x3DB, "NetworkParameterResponse"},
    {0x3DC, "IndividualAddressSerialNumberRead"},
    {0x3DD, "IndividualAddressSerialNumberResponse"},
    {0x3DE, "IndividualAddressSerialNumberWrite"},
    {0x3E0, "DomainAddressWrite"},
    {0x3E1, "DomainAddressRead"},
    {0x3E2, "DomainAddressResponse"},
    {0x3E3, "DomainAddressSelectiveRead"},
    {0x3E4, "NetworkParameterWrite"},
    {0x3E5, "LinkRead"},
    {0x3E6, "LinkResponse"},
    {0x3E7, "LinkWrite"},
    {0x3E8, "GroupPropValueRead"},
    {0x3E9, "GroupPropValueResponse"},
    {0x3EA, "GroupPropValueWrite"},
    {0x3EB, "GroupPropValueInfoReport"},
    {0x3EC, "DomainAddressSerialNumberRead"},
    {0x3ED, "DomainAddressSerialNumberResponse"},
    {0x3EE, "DomainAddressSerialNumberWrite"},
    {0x3F0, "FileStreamInfoReport"},
}};

}  // namespace

// The three flags are cleared first because a reused record would otherwise keep the previous
// frame's Valid, LData and ControlPDU.
bool DecodeCEMI(common::ByteView frame, Telegram& record) {
  record.Length = static_cast<std::uint16_t>(frame.size());
  record.Valid = false;
  record.LData = false;
  record.ControlPDU = false;
  // Example: {29 05 ..} with 4 bytes fails because 2 + 5 > 4, and the whole frame is kept as data.
  if (frame.size() < 2 || 2 + std::size_t{frame[1]} > frame.size()) {
    KeepData(record, frame);
    return false;
  }
  record.Code = frame[0];
  if (IsLData(record.Code)) {
    // DecodeLData may have filled fields before failing. LData is cleared so that ServiceName
    // returns an empty string, and the whole frame, message code included, is kept.
    record.Valid = DecodeLData(frame, record);
    if (!record.Valid) {
      record.LData = false;
      KeepData(record, frame);
    }
    return record.Valid;
  }
  // For other codes the additional-information length, the information itself and the rest all
  // become data.
  KeepData(record, frame.subspan(1));
  record.Valid = true;
  return true;
}

// The fallback {:#04x} counts the 0x in its width, so code 0x2b reads 0x2b and 0x05 reads 0x05.
std::string MessageCodeName(std::uint8_t code) {
  for (const auto& [value, name] : kMessageCodes) {
    if (value == code) return std::string(name);
  }
  return fmt::format("{:#04x}", code);
}

// TPCI & 0xC3 drops the sequence number in bits 2 to 5: TPCI 0xC6 gives 0xC2, which names T_ACK.
std::string ServiceName(const Telegram& record) {
  if (!record.LData) return "";
  if (record.ControlPDU) {
    switch (record.TPCI & 0xC3) {
      case 0x80:
        return "T_Connect";
      case 0x81:
        return "T_Disconnect";
      case 0xC2:
        return "T_ACK";
      case 0xC3:
        return "T_NAK";
      default:
        return fmt::format("{:#04x}", record.TPCI);
    }
  }
  // APCI has at most 10 bits, so APCI >> 6 stays within the 16 entries. A non-empty short name
  // wins, and 0x3ff ends as "0x3ff".
  if (const auto name = kShortServices[record.APCI >> 6]; !name.empty()) return std::string(name);
  for (const auto& [value, name] : kLongServices) {
    if (value == record.APCI) return std::string(name);
  }
  return fmt::format("{:#05x}", record.APCI);
}

// The address splits into a 4-bit area, a 4-bit line and an 8-bit device: 0x1105 reads 1.1.5.
std::string IndividualAddressText(std::uint16_t address) {
  return fmt::format("{}.{}.{}", address >> 12, (address >> 8) & 0x0F, address & 0xFF);
}

// The address splits 5, 3 and 8 bits: 0x0A03 reads 1/2/3.
std::string GroupAddressText(std::uint16_t address) {
  return fmt::format("{}/{}/{}", (address >> 11) & 0x1F, (address >> 8) & 0x07, address & 0xFF);
}

// The mask keeps the index in 0 to 3, in control-field order: 0 is system and 3 is low.
std::string PriorityName(std::uint8_t priority) {
  static constexpr std::array<std::string_view, 4> kNames{"system", "normal", "urgent", "low"};
  return std::string(kNames[priority & 0x03]);
}

}  // namespace knx_monitor
