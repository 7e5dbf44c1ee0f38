// Tunnelled cEMI frames as the page reads them: one table, each case a frame and the fields
// that must come out of it.
#include <gtest/gtest.h>

#include <string>

#include "frames.h"
#include "knx_monitor/monitor_json.h"
#include "knx_monitor/tunnel_monitor.h"

namespace knx_monitor {
namespace {

// One table row: a cEMI frame and the strings the telegram JSON must hold for it. Fields a frame
// cannot supply, such as addresses, priority and service on a non-link or invalid frame, are
// expected empty, with repeat false and hops 0.
struct DecodeCase {
  std::string name;
  // The bare cEMI message, without the KNXnet/IP header and connection header that the test wraps
  // around it.
  common::Bytes cemi;
  // A message code name, the code in hex (0x77) when the decoder does not know it, or "invalid"
  // when the frame cannot be parsed.
  std::string code;
  // An individual address as area.line.device from the two source bytes: 0x11 0x05 gives 1.1.5,
  // and 0x12 0x01 gives 1.2.1.
  std::string source;
  // A group address main/middle/sub when control field 2 has bit 7 set (0xE0, where 0x7F 0xFF
  // gives 15/7/255), and an individual address when that bit is clear (0x60, where 0x11 0x14 gives
  // 1.1.20).
  std::string destination;
  // As the table pairs them with bits 3 and 2 of control field 1: 0xB0 is system, 0xB4 normal,
  // 0xB8 urgent, and 0xBC and 0x3C low.
  std::string priority;
  // In this table, true when bit 5 of control field 1 is clear, as in 0x90; 0xBC has that bit set
  // and reads false.
  bool repeat;
  // Bits 6 to 4 of control field 2: 0xE0 gives 6 and 0xD0 gives 5.
  int hops;
  // The named service, or its 10-bit code in hex when unknown: 0x43 0xFF gives 0x3ff.
  std::string service;
  // Lower-case hex bytes separated by spaces. An invalid frame shows all of its bytes, a non-data
  // message code shows the bytes after the code, and more than 16 data bytes end in an ellipsis.
  std::string data;
};

// GoogleTest prints a failing parameter through PrintTo; printing only the name keeps the byte
// vector out of the failure text.
void PrintTo(const DecodeCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

// Each cEMI takes the monitor's own path: it is wrapped as a tunnelling request on channel 7 with
// counter 3, observed towards home from port 12345, then rendered by TelegramsJson.
TEST_P(DecodeTest, ReadsEveryField) {
  const DecodeCase& c = GetParam();
  TunnelMonitor monitor;
  monitor.Observe(Direction::ToHome, 12345, testing::TunnellingRequest(7, 3, c.cemi));
  const auto json = TelegramsJson(monitor.TelegramsAfter(0));
  // There is exactly one telegram even for the invalid rows, because a tunnelling request with a
  // bad cEMI is still recorded, only decoded as invalid.
  ASSERT_EQ(json["telegrams"].size(), 1U);
  const auto& t = json["telegrams"][0];
  EXPECT_EQ(t["direction"], "to_home");
  EXPECT_EQ(t["server"], "127.0.0.1:12345");
  EXPECT_EQ(t["channel"], 7);
  EXPECT_EQ(t["counter"], 3);
  // Length counts the cEMI bytes alone, not the KNXnet/IP frame, so the Empty row expects 0.
  EXPECT_EQ(t["length"], c.cemi.size());
  EXPECT_EQ(t["code"], c.code);
  EXPECT_EQ(t["source"], c.source);
  EXPECT_EQ(t["destination"], c.destination);
  EXPECT_EQ(t["priority"], c.priority);
  EXPECT_EQ(t["repeat"], c.repeat);
  EXPECT_EQ(t["hops"], c.hops);
  EXPECT_EQ(t["service"], c.service);
  EXPECT_EQ(t["data"], c.data);
}

// The length byte is 20: the service byte 0x80 plus the 19 data bytes after it. The expected data
// stops at 0x10 with an ellipsis, so a record keeps the first 16 data bytes.
common::Bytes ExtendedWrite() {
  // An extended frame (control field 1 bit 7 clear) with 19 data bytes: more than a record keeps.
  common::Bytes cemi{0x11, 0x00, 0x3C, 0xE0, 0x11, 0x05, 0x0A, 0x03, 20, 0x00, 0x80};
  for (std::uint8_t i = 1; i <= 19; ++i) cemi.push_back(i);
  return cemi;
}

// The last rows probe each bound. TooShort ends inside the fixed header. LengthBeyondFrame claims
// 2 bytes after the transport byte where only 1 follows. AdditionalInfoBeyondFrame claims 9 info
// bytes with 1 left. DataWithoutService has length 0 with the data transport byte 0x00, which
// needs a service byte, whereas the control byte 0x80 of TransportConnect needs none.
// ConfirmationWithAdditionalInfo shows its info bytes 0xAA 0xBB skipped before the control field.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodeTest,
    ::testing::Values(
        DecodeCase{"GroupWriteSmall", testing::kGroupWrite, "L_Data.req", "1.1.5", "1/2/3", "low",
                   false, 6, "GroupValueWrite", "01"},
        DecodeCase{"GroupRead",
                   {0x11, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x01, 0x00, 0x00},
                   "L_Data.req",
                   "1.1.5",
                   "1/2/3",
                   "low",
                   false,
                   6,
                   "GroupValueRead",
                   ""},
        DecodeCase{"GroupResponseTwoBytes",
                   {0x29, 0x00, 0xB4, 0xD0, 0x11, 0x05, 0x0A, 0x03, 0x03, 0x00, 0x40, 0x0C, 0x1A},
                   "L_Data.ind",
                   "1.1.5",
                   "1/2/3",
                   "normal",
                   false,
                   5,
                   "GroupValueResponse",
                   "0c 1a"},
        DecodeCase{"RepeatedIndication",
                   {0x29, 0x00, 0x90, 0xE0, 0x12, 0x01, 0x7F, 0xFF, 0x01, 0x00, 0x80},
                   "L_Data.ind",
                   "1.2.1",
                   "15/7/255",
                   "system",
                   true,
                   6,
                   "GroupValueWrite",
                   "00"},
        DecodeCase{"ConfirmationWithAdditionalInfo",
                   {0x2E, 0x02, 0xAA, 0xBB, 0xB8, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x01, 0x00, 0x81},
                   "L_Data.con",
                   "1.1.5",
                   "1/2/3",
                   "urgent",
                   false,
                   6,
                   "GroupValueWrite",
                   "01"},
        DecodeCase{"ExtendedFrame", ExtendedWrite(), "L_Data.req", "1.1.5", "1/2/3", "low", false,
                   6, "GroupValueWrite", "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 …"},
        DecodeCase{"IndividualAddressWrite",
                   {0x11, 0x00, 0xB0, 0xE0, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0xC0, 0x11, 0x14},
                   "L_Data.req",
                   "0.0.0",
                   "0/0/0",
                   "system",
                   false,
                   6,
                   "IndividualAddressWrite",
                   "00 11 14"},
        DecodeCase{"DeviceDescriptorRead",
                   {0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, 0x11, 0x14, 0x01, 0x43, 0x00},
                   "L_Data.req",
                   "0.0.0",
                   "1.1.20",
                   "system",
                   false,
                   6,
                   "DeviceDescriptorRead",
                   "00"},
        DecodeCase{"TransportConnect",
                   {0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, 0x11, 0x14, 0x00, 0x80},
                   "L_Data.req",
                   "0.0.0",
                   "1.1.20",
                   "system",
                   false,
                   6,
                   "T_Connect",
                   ""},
        DecodeCase{"TransportAck",
                   {0x29, 0x00, 0xB0, 0x60, 0x11, 0x14, 0x00, 0x00, 0x00, 0xC6},
                   "L_Data.ind",
                   "1.1.20",
                   "0.0.0",
                   "system",
                   false,
                   6,
                   "T_ACK",
                   ""},
        DecodeCase{"PropertyValueRead",
                   {0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, 0x11, 0x14, 0x05, 0x43, 0xD5, 0x00, 0x0B,
                    0x10, 0x01},
                   "L_Data.req",
                   "0.0.0",
                   "1.1.20",
                   "system",
                   false,
                   6,
                   "PropertyValueRead",
                   "00 0b 10 01"},
        DecodeCase{"MemoryWrite",
                   {0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, 0x11, 0x14, 0x05, 0x42, 0x82, 0x10, 0x00,
                    0xAA, 0xBB},
                   "L_Data.req",
                   "0.0.0",
                   "1.1.20",
                   "system",
                   false,
                   6,
                   "MemoryWrite",
                   "02 10 00 aa bb"},
        DecodeCase{"UnknownService",
                   {0x11, 0x00, 0xB0, 0x60, 0x00, 0x00, 0x11, 0x14, 0x01, 0x43, 0xFF},
                   "L_Data.req",
                   "0.0.0",
                   "1.1.20",
                   "system",
                   false,
                   6,
                   "0x3ff",
                   ""},
        DecodeCase{"PropertyReadOfTheInterface",
                   {0xFC, 0x00, 0x00, 0x01, 0x0B, 0x10, 0x01},
                   "M_PropRead.req",
                   "",
                   "",
                   "",
                   false,
                   0,
                   "",
                   "00 00 01 0b 10 01"},
        DecodeCase{
            "UnknownMessageCode", {0x77, 0x00, 0x01}, "0x77", "", "", "", false, 0, "", "00 01"},
        DecodeCase{"TooShort", {0x11, 0x00, 0xBC}, "invalid", "", "", "", false, 0, "", "11 00 bc"},
        DecodeCase{"LengthBeyondFrame",
                   {0x11, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x02, 0x00, 0x81},
                   "invalid",
                   "",
                   "",
                   "",
                   false,
                   0,
                   "",
                   "11 00 bc e0 11 05 0a 03 02 00 81"},
        DecodeCase{"AdditionalInfoBeyondFrame",
                   {0x11, 0x09, 0x00},
                   "invalid",
                   "",
                   "",
                   "",
                   false,
                   0,
                   "",
                   "11 09 00"},
        DecodeCase{"DataWithoutService",
                   {0x11, 0x00, 0xBC, 0xE0, 0x11, 0x05, 0x0A, 0x03, 0x00, 0x00},
                   "invalid",
                   "",
                   "",
                   "",
                   false,
                   0,
                   "",
                   "11 00 bc e0 11 05 0a 03 00 00"},
        DecodeCase{"Empty", {}, "invalid", "", "", "", false, 0, "", ""}),
    [](const ::testing::TestParamInfo<DecodeCase>& param) { return param.param.name; });

}  // namespace
}  // namespace knx_monitor
