#pragma once

#include <cstdint>
#include <string>

#include "common/text.h"
#include "knx_monitor/telegram.h"

namespace knx_monitor {

// Fills the cEMI fields of record from frame (message code onwards) and says whether it was
// valid cEMI. Never allocates; an invalid frame keeps its length and first bytes.
bool DecodeCEMI(common::ByteView frame, Telegram& record);

// "L_Data.req", "M_PropRead.con", ...; unknown codes as "0x2b".
std::string MessageCodeName(std::uint8_t code);
// "GroupValueWrite", "T_Connect", ...; unknown services as "0x3ff".
std::string ServiceName(const Telegram& record);
// "1.1.5" and "1/2/3".
std::string IndividualAddressText(std::uint16_t address);
std::string GroupAddressText(std::uint16_t address);
std::string PriorityName(std::uint8_t priority);

}  // namespace knx_monitor
