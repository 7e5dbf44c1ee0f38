#include "knx_discovery/discovery/discovery_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/discovery/errors.h"

namespace knx_discovery::discovery {
namespace {

using knx_fixtures::Hex;
using knx_fixtures::Load;
using udp_server::IPAddress;

// A search response of n bytes: knxd's frame cut or padded with 'A', device DIB length dib.
common::Bytes SearchResponse(std::size_t n, std::uint8_t dib = 0x36) {
  common::Bytes frame = Load("search_response");
  frame.resize(n, 'A');
  if (n > 14) frame[14] = dib;
  return frame;
}

TEST(ParseDiscoveryResponseTest, ReadsEveryFieldOfKnxdResponse) {
  const common::Bytes frame = Load("search_response");
  const auto r = ParseDiscoveryResponse(frame);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Header.HeaderLength, 0x06);
  EXPECT_EQ(r->Header.ProtocolVersion, 0x10);
  EXPECT_EQ(r->Header.ServiceType, 0x0202);
  EXPECT_EQ(r->Header.TotalLength, frame.size());
  EXPECT_EQ(r->HPAI.Length, 8);
  EXPECT_EQ(r->HPAI.HostProtocol, 0x01);
  EXPECT_EQ(r->HPAI.IPAddress, IPAddress::V4(10, 99, 0, 1));
  EXPECT_EQ(r->HPAI.Port, 13671);
  const DIBDeviceInfo& info = r->DeviceInfo;
  EXPECT_EQ(info.Length, 0x36);
  EXPECT_EQ(info.Description, 0x01);
  EXPECT_EQ(info.MediumCode, 0x02);  // TP1
  EXPECT_EQ(info.Status, 0x00);
  EXPECT_EQ(info.IndividualAddress, 0x11fa);  // 1.1.250
  EXPECT_EQ(info.InstallationID, 0);
  EXPECT_EQ(info.SerialNumber, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(info.MulticastAddress, IPAddress::V4(224, 0, 23, 12));
  EXPECT_TRUE(std::equal(info.MACAddress.begin(), info.MACAddress.end(), frame.begin() + 32));
  EXPECT_EQ(info.FriendlyName, "Tovra Test Interface");
  EXPECT_EQ(r->SupportedFamilies, Hex("060202010401"));
  EXPECT_EQ(r->Raw, frame);
}

struct ParseFailure {
  std::string label;
  common::Bytes data;
  std::string message;
};

class ParseFailureTest : public testing::TestWithParam<ParseFailure> {};

TEST_P(ParseFailureTest, FailsWithTheContextAroundInvalid) {
  const auto r = ParseDiscoveryResponse(GetParam().data);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), GetParam().message);
  EXPECT_TRUE(common::Is(r.error(), ErrInvalid));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseFailureTest,
    testing::Values(ParseFailure{"Empty", {}, "data too short for KNX header: invalid"},
                    ParseFailure{"FourBytes", Hex("06100202"),
                                 "data too short for KNX header: invalid"},
                    ParseFailure{"SearchRequest", Load("search_request"),
                                 "not a search response, service type: 0x0201: invalid"},
                    ParseFailure{"DescriptionResponse", Load("description_response"),
                                 "not a search response, service type: 0x0204: invalid"},
                    ParseFailure{"ThirteenBytes", SearchResponse(13),
                                 "data too short for HPAI section: invalid"},
                    ParseFailure{"FiftyOneBytes", SearchResponse(51, 0x20),
                                 "data too short for DIB Device Info section: invalid"},
                    ParseFailure{"DIBBeyondSixtyBytes", SearchResponse(60),
                                 "data too short for DIB section: invalid"}),
    [](const auto& param_info) { return param_info.param.label; });

struct NameCase {
  std::string label;
  common::Bytes data;
  std::string name;
};

class FriendlyNameTest : public testing::TestWithParam<NameCase> {};

TEST_P(FriendlyNameTest, ReadsUpToThirtyBytesBeforeTheFirstNul) {
  const auto r = ParseDiscoveryResponse(GetParam().data);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->DeviceInfo.FriendlyName, GetParam().name);
}

common::Bytes WithName(common::Bytes frame, std::string_view field) {
  std::copy(field.begin(), field.end(), frame.begin() + 38);
  return frame;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FriendlyNameTest,
    testing::Values(NameCase{"FiftyTwoBytes", SearchResponse(52, 38), "Tovra Test Int"},
                    NameCase{"NulFirst", WithName(SearchResponse(68), std::string(1, '\0')), ""},
                    NameCase{"ThirtyLetters", WithName(SearchResponse(74), std::string(30, 'Z')),
                             std::string(30, 'Z')},
                    NameCase{"BytesKeptAsTheyAre",
                             WithName(SearchResponse(68),
                                      std::string("K\xc3\xa4l\xff") + std::string(1, '\0')),
                             "K\xc3\xa4l\xff"}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(ModifyIPAndPortTest, WritesAddressAndPortOnly) {
  const common::Bytes frame = Load("search_response");
  const common::Bytes before = frame;
  const auto moved = ModifyIPAndPort(frame, IPAddress::V4(127, 0, 0, 1), 40001);
  ASSERT_TRUE(moved.has_value());
  common::Bytes expected = frame;
  const common::Bytes endpoint = Hex("7f0000019c41");
  std::copy(endpoint.begin(), endpoint.end(), expected.begin() + 8);
  EXPECT_EQ(*moved, expected);
  EXPECT_EQ(frame, before);
}

struct AddressCase {
  std::string label;
  std::string address;
  std::string bytes_8_to_13;
};

class ModifyIPAndPortTableTest : public testing::TestWithParam<AddressCase> {};

TEST_P(ModifyIPAndPortTableTest, KeepsTheOldAddressWithoutAnIPv4Form) {
  common::Bytes frame = Load("search_response");
  frame[7] = 0x02;
  const auto moved = ModifyIPAndPort(frame, IPAddress::Parse(GetParam().address).value(), 3671);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(common::Bytes(moved->begin() + 8, moved->begin() + 14), Hex(GetParam().bytes_8_to_13));
  EXPECT_EQ((*moved)[7], 0x02);
}

INSTANTIATE_TEST_SUITE_P(Table, ModifyIPAndPortTableTest,
                         testing::Values(AddressCase{"IPv4", "192.168.1.50", "c0a801320e57"},
                                         AddressCase{"IPv4Mapped", "::ffff:192.168.1.50",
                                                     "c0a801320e57"},
                                         AddressCase{"IPv6", "::1", "0a6300010e57"}),
                         [](const auto& param_info) { return param_info.param.label; });

TEST(ModifyIPAndPortTest, NeedsFourteenBytes) {
  EXPECT_TRUE(ModifyIPAndPort(SearchResponse(14), IPAddress::V4(127, 0, 0, 1), 1).has_value());
  const auto r = ModifyIPAndPort(SearchResponse(13), IPAddress::V4(127, 0, 0, 1), 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "data too short for HPAI section: invalid");
}

struct RenameCase {
  std::string label;
  std::size_t frame_size;
  std::string name;
  std::string field;  // what bytes 38 on must hold, as far as the frame reaches
};

class ModifyFriendlyNameTest : public testing::TestWithParam<RenameCase> {};

TEST_P(ModifyFriendlyNameTest, WritesAtMostThirtyBytesAndNothingElse) {
  const common::Bytes frame = SearchResponse(GetParam().frame_size);
  const common::Bytes before = frame;
  const auto renamed = ModifyFriendlyName(frame, GetParam().name);
  ASSERT_TRUE(renamed.has_value());
  ASSERT_EQ(renamed->size(), frame.size());
  common::Bytes expected = frame;
  std::copy(GetParam().field.begin(), GetParam().field.end(), expected.begin() + 38);
  EXPECT_EQ(*renamed, expected);
  EXPECT_EQ(frame, before);
}

const std::string kForty(40, 'x');
const std::string kUmlauts =
    "QX \xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4"
    "\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4";  // 31 bytes

INSTANTIATE_TEST_SUITE_P(
    Table, ModifyFriendlyNameTest,
    testing::Values(RenameCase{"LongNameIsCut", 74, "QX " + kForty, "QX " + std::string(27, 'x')},
                    RenameCase{"PrefixAlone", 74, "QX ", "QX " + std::string(27, '\0')},
                    RenameCase{"CutInsideACharacter", 74, kUmlauts, kUmlauts.substr(0, 30)},
                    RenameCase{"ShortFrameShortField", 52, "QX " + kForty,
                               "QX " + std::string(11, 'x')},
                    RenameCase{"ShortFrameShortName", 60, "QX ", "QX " + std::string(19, '\0')}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(ModifyFriendlyNameTest, NeedsFiftyTwoBytes) {
  const auto r = ModifyFriendlyName(SearchResponse(51), "QX ");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "data too short for friendly name field: invalid");
}

TEST(ModifyFriendlyNameTest, ParsesBackAsThePrefixedName) {
  const auto renamed = ModifyFriendlyName(Load("search_response"), "QX Tovra Test Interface");
  ASSERT_TRUE(renamed.has_value());
  EXPECT_EQ(ParseDiscoveryResponse(*renamed).value().DeviceInfo.FriendlyName,
            "QX Tovra Test Interface");
}

}  // namespace
}  // namespace knx_discovery::discovery
