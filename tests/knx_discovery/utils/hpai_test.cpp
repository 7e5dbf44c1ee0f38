#include "knx_discovery/utils/hpai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/utils/errors.h"

namespace knx_discovery::utils {
namespace {

using knx_fixtures::Hex;
using knx_fixtures::Load;
using testing::ElementsAre;
using testing::IsEmpty;

HPAI Endpoint(std::array<std::uint8_t, 4> address, std::uint16_t port,
              std::uint8_t protocol = kIPv4UDP) {
  return HPAI{protocol, address, port};
}

const HPAI kLocal = Endpoint({127, 0, 0, 1}, 23456);

struct HPAICase {
  std::string fixture;
  std::vector<std::size_t> hpai_offsets;  // where each HPAI sits in the frame, in list order
  std::string kind;
};

// The HPAI read at a frame offset, as the standard lays it out.
HPAI At(const common::Bytes& frame, std::size_t offset) {
  return Endpoint({frame[offset + 2], frame[offset + 3], frame[offset + 4], frame[offset + 5]},
                  static_cast<std::uint16_t>(frame[offset + 6] << 8 | frame[offset + 7]),
                  frame[offset + 1]);
}

class HPAIFixtureTest : public testing::TestWithParam<HPAICase> {};

TEST_P(HPAIFixtureTest, ListsTheHPAIsInFrameOrder) {
  const common::Bytes frame = Load(GetParam().fixture);
  std::vector<HPAI> expected;
  for (const std::size_t offset : GetParam().hpai_offsets) expected.push_back(At(frame, offset));
  const auto hpais = GetHPAIsFromMessage(frame);
  ASSERT_TRUE(hpais.has_value()) << hpais.error().Message();
  EXPECT_EQ(*hpais, expected);
  EXPECT_EQ(GetMessageTypeString(frame).value(), GetParam().kind);
}

// The rewrite touches exactly the HPAI bytes; frames without HPAIs come back as they were.
TEST_P(HPAIFixtureTest, RewritesOnlyTheHPAIBytes) {
  const common::Bytes frame = Load(GetParam().fixture);
  const common::Bytes before = frame;
  common::Bytes expected = frame;
  for (const std::size_t offset : GetParam().hpai_offsets) {
    const common::Bytes hpai = Hex("08017f0000015ba0");
    std::copy(hpai.begin(), hpai.end(), expected.begin() + static_cast<std::ptrdiff_t>(offset));
  }
  const auto rewritten = ParseAndRewriteHpai(frame, kLocal);
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error().Message();
  EXPECT_EQ(*rewritten, expected);
  EXPECT_EQ(frame, before);
}

INSTANTIATE_TEST_SUITE_P(
    Knxd, HPAIFixtureTest,
    testing::Values(
        HPAICase{"search_request", {6}, "SEARCH_REQUEST"},
        HPAICase{"search_response", {6}, "SEARCH_RESPONSE"},
        HPAICase{"description_request", {6}, "DESCRIPTION_REQUEST"},
        HPAICase{"connect_request_tunnel", {6, 14}, "CONNECT_REQUEST"},
        HPAICase{"connect_response_tunnel", {8}, "CONNECT_RESPONSE"},
        HPAICase{"connect_response_devmgmt", {8}, "CONNECT_RESPONSE"},
        HPAICase{"connectionstate_request", {8}, "CONNECTIONSTATE_REQUEST"},
        HPAICase{"disconnect_request", {8}, "DISCONNECT_REQUEST"},
        HPAICase{"connect_response_error", {}, "CONNECT_RESPONSE"},
        HPAICase{"description_response", {}, "DESCRIPTION_RESPONSE"},
        HPAICase{"connectionstate_response", {}, "CONNECTIONSTATE_RESPONSE"},
        HPAICase{"disconnect_response", {}, "DISCONNECT_RESPONSE"},
        HPAICase{"tunnelling_request_from_server", {}, "TUNNELLING_REQUEST"},
        HPAICase{"tunnelling_ack_from_client", {}, "TUNNELLING_ACK"},
        HPAICase{"device_configuration_request_from_server", {}, "DEVICE_CONFIGURATION_REQUEST"},
        HPAICase{"device_configuration_ack_from_server", {}, "DEVICE_CONFIGURATION_ACK"}),
    [](const auto& param_info) { return param_info.param.fixture; });

TEST(GetHPAIsFromMessageTest, DeviceManagementConnectRequestIsReadAtFixedOffsets) {
  common::Bytes frame = Load("connect_request_devmgmt");
  ASSERT_EQ(frame.size(), 24u);
  frame[7] = 0x02;  // both HPAIs claim TCP; the result says UDP anyway
  frame[15] = 0x02;
  const auto hpais = GetHPAIsFromMessage(frame);
  ASSERT_TRUE(hpais.has_value());
  EXPECT_THAT(*hpais, ElementsAre(At(Load("connect_request_devmgmt"), 6),
                                  At(Load("connect_request_devmgmt"), 14)));

  // The special case needs no valid header or length at all: only the service bytes and the
  // connection type at the end.
  common::Bytes loose(22, 0);
  loose[2] = 0x02;
  loose[3] = 0x05;
  const common::Bytes control = Hex("c0a801320e57");
  std::copy(control.begin(), control.end(), loose.begin() + 8);
  loose[21] = 0x03;
  EXPECT_THAT(GetHPAIsFromMessage(loose).value(),
              ElementsAre(Endpoint({192, 168, 1, 50}, 3671), Endpoint({0, 0, 0, 0}, 0x0003)));
}

TEST(GetHPAIsFromMessageTest, ShortDeviceManagementConnectRequestFails) {
  const common::Bytes frame = Hex("06100205001508010a630001edd908010a63000103");
  ASSERT_EQ(frame.size(), 21u);
  const auto hpais = GetHPAIsFromMessage(frame);
  ASSERT_FALSE(hpais.has_value());
  EXPECT_EQ(hpais.error().Message(), "message too short for Config ConnReq: invalid");
  EXPECT_TRUE(common::Is(hpais.error(), ErrInvalid));
}

TEST(GetHPAIsFromMessageTest, OtherServicesGiveNoHPAIs) {
  EXPECT_THAT(GetHPAIsFromMessage(Hex("0610053000122900bcd011fa0a0301008101")).value(), IsEmpty());
}

// Decoding errors pass through every function unchanged, without a context of their own.
TEST(HPAIToolboxTest, DecodingErrorsPassThrough) {
  const common::Bytes lying = Hex("06100209001101 0008017f0000010e57 00");
  const std::string codec_error =
      "decode DISCONNECT_REQUEST: 1 unexpected bytes after the body: invalid";
  ASSERT_EQ(lying.size(), 17u);
  EXPECT_EQ(GetHPAIsFromMessage(lying).error().Message(), codec_error);
  EXPECT_EQ(ParseAndRewriteHpai(lying, kLocal).error().Message(), codec_error);
  EXPECT_EQ(GetMessageTypeString(lying).error().Message(), codec_error);
  EXPECT_TRUE(common::Is(GetMessageTypeString(Hex("0610")).error(), ErrInvalid));
}

TEST(ParseAndRewriteHpaiTest, ConnectResponseKeepsEveryOtherByte) {
  // Data endpoint 192.168.1.50:3671, individual address 1.1.250 in the CRD.
  const common::Bytes response = Hex("06100206001401 00 0801c0a801320e57 040411fa");
  const auto rewritten = ParseAndRewriteHpai(response, kLocal);
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_EQ(*rewritten, Hex("06100206001401 00 08017f0000015ba0 040411fa"));
}

TEST(ParseAndRewriteHpaiTest, WritesTheGivenProtocolCode) {
  const auto rewritten =
      ParseAndRewriteHpai(Load("search_request"), Endpoint({10, 0, 0, 9}, 3671, kIPv4TCP));
  ASSERT_TRUE(rewritten.has_value());
  EXPECT_THAT(GetHPAIsFromMessage(*rewritten).value(),
              ElementsAre(Endpoint({10, 0, 0, 9}, 3671, kIPv4TCP)));
}

}  // namespace
}  // namespace knx_discovery::utils
