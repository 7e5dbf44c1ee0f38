#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <variant>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/utils/errors.h"
#include "knx_discovery/utils/knx_codec.h"

namespace knx_discovery::utils {
namespace {

using knx_fixtures::Hex;
using knx_fixtures::Load;
using testing::HasSubstr;

struct FixtureCase {
  std::string name;
  std::uint16_t service_type;
};

class CodecFixtureTest : public testing::TestWithParam<FixtureCase> {};

// Every frame knxd produced decodes into its service and encodes back byte for byte.
TEST_P(CodecFixtureTest, DecodesAndEncodesBackTheSameBytes) {
  const common::Bytes frame = Load(GetParam().name);
  const auto body = Decode(frame);
  ASSERT_TRUE(body.has_value()) << body.error().Message();
  EXPECT_EQ(ServiceTypeOf(*body), GetParam().service_type);
  EXPECT_FALSE(std::holds_alternative<OtherService>(*body));
  const auto encoded = Encode(*body);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  EXPECT_EQ(*encoded, frame);
}

INSTANTIATE_TEST_SUITE_P(
    Knxd, CodecFixtureTest,
    testing::Values(FixtureCase{"search_request", 0x0201}, FixtureCase{"search_response", 0x0202},
                    FixtureCase{"description_request", 0x0203},
                    FixtureCase{"description_response", 0x0204},
                    FixtureCase{"connect_request_tunnel", 0x0205},
                    FixtureCase{"connect_request_devmgmt", 0x0205},
                    FixtureCase{"connect_response_tunnel", 0x0206},
                    FixtureCase{"connect_response_devmgmt", 0x0206},
                    FixtureCase{"connect_response_error", 0x0206},
                    FixtureCase{"connectionstate_request", 0x0207},
                    FixtureCase{"connectionstate_response", 0x0208},
                    FixtureCase{"disconnect_request", 0x0209},
                    FixtureCase{"disconnect_response", 0x020A},
                    FixtureCase{"device_configuration_request_from_client", 0x0310},
                    FixtureCase{"device_configuration_request_from_server", 0x0310},
                    FixtureCase{"device_configuration_ack_from_client", 0x0311},
                    FixtureCase{"device_configuration_ack_from_server", 0x0311},
                    FixtureCase{"tunnelling_request_from_client", 0x0420},
                    FixtureCase{"tunnelling_request_from_server", 0x0420},
                    FixtureCase{"tunnelling_ack_from_client", 0x0421},
                    FixtureCase{"tunnelling_ack_from_server", 0x0421}),
    [](const auto& param_info) { return param_info.param.name; });

TEST(CodecTest, ReadsTheFieldsOfKnxdFrames) {
  const auto connect = Decode(Load("connect_response_tunnel"));
  ASSERT_TRUE(connect.has_value());
  const auto& response = std::get<ConnectResponse>(*connect);
  EXPECT_EQ(response.Status, 0);
  ASSERT_TRUE(response.DataEndpoint.has_value());
  EXPECT_EQ(*response.DataEndpoint, (HPAI{kIPv4UDP, {10, 99, 0, 1}, 13671}));
  EXPECT_EQ(response.CRD, Hex("040411fb"));  // tunnel connection, address 1.1.251

  const auto refused = Decode(Load("connect_response_error"));
  ASSERT_TRUE(refused.has_value());
  const auto& error_response = std::get<ConnectResponse>(*refused);
  EXPECT_EQ(error_response.Status, 0x22);  // E_CONNECTION_TYPE
  EXPECT_FALSE(error_response.DataEndpoint.has_value());

  const auto request = Decode(Load("connect_request_tunnel"));
  ASSERT_TRUE(request.has_value());
  const auto& connect_request = std::get<ConnectRequest>(*request);
  EXPECT_EQ(connect_request.ControlEndpoint.Address, (std::array<std::uint8_t, 4>{10, 99, 0, 1}));
  EXPECT_EQ(connect_request.CRI, Hex("040402 00"));

  const auto tunnelling = Decode(Load("tunnelling_request_from_client"));
  ASSERT_TRUE(tunnelling.has_value());
  const auto& tunnel_request = std::get<TunnellingRequest>(*tunnelling);
  EXPECT_EQ(tunnel_request.Header.SequenceCounter, 0);
  EXPECT_EQ(tunnel_request.CEMI.front(), 0x11);  // L_Data.req
}

struct BadFrame {
  std::string label;
  std::string hex;
  std::string says;
};

class CodecRejectTest : public testing::TestWithParam<BadFrame> {};

// A frame whose lengths lie, or that breaks the header rules, is an error, never a read
// outside the bytes given.
TEST_P(CodecRejectTest, RejectsWithInvalid) {
  const common::Bytes frame = Hex(GetParam().hex);
  const auto body = Decode(frame);
  ASSERT_FALSE(body.has_value());
  EXPECT_TRUE(common::Is(body.error(), ErrInvalid));
  EXPECT_THAT(body.error().Message(), HasSubstr(GetParam().says));
}

INSTANTIATE_TEST_SUITE_P(
    LyingFrames, CodecRejectTest,
    testing::Values(
        BadFrame{"Empty", "", "frame of 0 bytes is shorter than its header"},
        BadFrame{"FiveBytes", "0610020100", "frame of 5 bytes"},
        BadFrame{"HeaderLength", "0710020100080000", "header length 0x07 is not 0x06"},
        BadFrame{"ProtocolVersion", "0620020a00080100", "protocol version 0x20 is not 0x10"},
        BadFrame{"TotalLongerThanData", "0610020a00090100", "total length 9 does not match the 8"},
        BadFrame{"TotalShorterThanData", "0610020a0007010000",
                 "total length 7 does not match the 9"},
        BadFrame{"HPAILengthByte", "06100201000e07017f0000010e57", "HPAI length byte 7 is not 8"},
        BadFrame{"TruncatedHPAI", "06100203000c08017f000001", "body ends after 0 bytes, 2 more"},
        BadFrame{"TrailingBytes", "06100201000f08017f0000010e5700", "1 unexpected bytes"},
        BadFrame{"CRILengthByte", "06100205001a08010a630001d35e08010a630001d35e05040200",
                 "CRI length byte 5 does not match its 4 bytes"},
        BadFrame{"CRIMissing", "06100205001608010a630001d35e08010a630001d35e",
                 "CRI of 0 bytes is too short"},
        BadFrame{"CRDLengthByte", "061002060014010008010a6300013567080411fb",
                 "CRD length byte 8 does not match its 4 bytes"},
        BadFrame{"ConnectResponseCutInHPAI", "06100206000c0100080a6300", "body ends after 2 bytes"},
        BadFrame{"DIBClaimsTooMuch",
                 "0610020400444001020011fa0000000000000000e000170c0e28a2cf620e546f76726120546573742"
                 "0496e74657266616365000000000000000000000802020103010401",
                 "DIB at body offset 0 claims 64 of 62 bytes"},
        BadFrame{"DIBOfLengthZero", "06100204000a00000000", "DIB at body offset 0 claims 0"},
        BadFrame{"ConnectionHeaderLength", "06100421000a05010000",
                 "connection header length byte 5 is not 4"},
        BadFrame{"AckWithTail", "06100421000b0401000000", "1 unexpected bytes"},
        BadFrame{"CEMIAdditionalInfo", "06100420000d040100001105bc",
                 "cEMI additional information of 5 bytes exceeds the 3 bytes"},
        BadFrame{"CEMIMissing", "06100420000a04010000", "cEMI frame of 0 bytes"},
        BadFrame{"StateResponseShort",
                 "061002080007"
                 "01",
                 "body ends after 1 bytes"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(CodecTest, DecodesOtherServicesWithoutInterpretingThem) {
  const common::Bytes routing = Hex("0610053000122900bcd011fa0a0301008101");
  const auto body = Decode(routing);
  ASSERT_TRUE(body.has_value());
  ASSERT_TRUE(std::holds_alternative<OtherService>(*body));
  EXPECT_EQ(ServiceTypeOf(*body), 0x0530);
  EXPECT_EQ(Encode(*body).value(), routing);
}

TEST(CodecTest, EncodesHeaderAndTotalLength) {
  const ConnectRequest request{HPAI{kIPv4UDP, {127, 0, 0, 1}, 50123},
                               HPAI{kIPv4UDP, {127, 0, 0, 1}, 50124}, Hex("04040200")};
  EXPECT_EQ(Encode(request).value(),
            Hex("06100205001a 08017f000001c3cb 08017f000001c3cc 04040200"));
  EXPECT_EQ(Encode(ConnectResponse{7, 0x24, std::nullopt, {}}).value(), Hex("0610020600080724"));
}

TEST(CodecTest, RefusesToEncodeWhatWouldNotDecode) {
  const auto bad_cri = Encode(ConnectRequest{HPAI{}, HPAI{}, Hex("05040200")});
  ASSERT_FALSE(bad_cri.has_value());
  EXPECT_THAT(bad_cri.error().Message(), HasSubstr("encode CONNECT_REQUEST: CRI length byte 5"));

  const auto crd_alone = Encode(ConnectResponse{1, 0, std::nullopt, Hex("0404")});
  ASSERT_FALSE(crd_alone.has_value());
  EXPECT_THAT(crd_alone.error().Message(), HasSubstr("CRD without a data endpoint"));

  common::Bytes dibs;
  for (int i = 0; i < 300; ++i) {  // 300 DIBs of 254 bytes: valid, but beyond one frame
    common::Bytes dib(254);
    dib[0] = 254;
    dibs.insert(dibs.end(), dib.begin(), dib.end());
  }
  const auto huge = Encode(DescriptionResponse{dibs});
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error().Message(), HasSubstr("is too long"));
  EXPECT_TRUE(common::Is(huge.error(), ErrInvalid));
}

TEST(CodecTest, ServiceNamesAreUniqueAndStandard) {
  std::set<std::string> names;
  for (std::uint32_t type = 0; type <= 0xffff; ++type) {
    names.insert(ServiceName(static_cast<std::uint16_t>(type)));
  }
  EXPECT_EQ(names.size(), 0x10000u);
  EXPECT_EQ(ServiceName(0x0206), "CONNECT_RESPONSE");
  EXPECT_EQ(ServiceName(0x0421), "TUNNELLING_ACK");
  EXPECT_EQ(ServiceName(0x0abc), "UNKNOWN_SERVICE_0x0abc");
}

}  // namespace
}  // namespace knx_discovery::utils
