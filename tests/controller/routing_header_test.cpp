/*
 * Tests the routing header codec, which packs each UDP endpoint into six bytes: four IPv4 address
 * bytes, then the port with its high byte first. Lists of endpoints are simply concatenated, and
 * decoding splits a buffer back into six-byte endpoints. Encoding accepts an IPv4-mapped IPv6
 * address in its IPv4 form and drops the zone. It refuses other addresses with an ErrInvalid
 * error; joining wraps that error, and appending leaves the target frame untouched. The handler
 * key joins the text of two endpoints in argument order.
 */
#include "controller/bridging/routing_header.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "controller/base/errors.h"

namespace controller {
namespace {

using udp_server::IPAddress;
using udp_server::UDPEndpoint;

// value() assumes the address parses, so only valid address literals belong here; the zone
// defaults to empty.
UDPEndpoint Endpoint(const std::string& address, std::uint16_t port, std::string zone = "") {
  return {IPAddress::Parse(address).value(), port, std::move(zone)};
}

// Lets expected byte lists be written inline where common::Bytes is compared.
common::Bytes Bytes(std::initializer_list<std::uint8_t> bytes) {
  return bytes;
}

TEST(RoutingHeaderTest, EncodesTheDesignExample) {
  const std::vector<UDPEndpoint> endpoints = {
      Endpoint("127.0.0.1", 50123), Endpoint("127.0.0.1", 23456), Endpoint("192.168.1.50", 3671)};
  const auto header = JoinEncodeEndpoints(endpoints);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(*header, Bytes({0x7F, 0x00, 0x00, 0x01, 0xC3, 0xCB, 0x7F, 0x00, 0x00, 0x01, 0x5B, 0xA0,
                            0xC0, 0xA8, 0x01, 0x32, 0x0E, 0x57}));
  // Decoding the joined bytes must give back all three endpoints, so IPv4 endpoints with empty
  // zones round-trip.
  const auto decoded = SplitDecodeEndpoints(*header);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, endpoints);
}

// label becomes the generated test name; endpoint is the input and bytes its expected six-byte
// encoding.
struct EncodeCase {
  std::string label;
  UDPEndpoint endpoint;
  common::Bytes bytes;
};

class EncodeEndpointTest : public testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeEndpointTest, WritesAddressThenPortHighByteFirst) {
  const auto encoded = EncodeEndpoint6Byte(GetParam().endpoint);
  ASSERT_TRUE(encoded.has_value()) << encoded.error().Message();
  // The encoder's result is copied into Bytes so it can be compared with the table's expected
  // list.
  EXPECT_EQ(common::Bytes(encoded->begin(), encoded->end()), GetParam().bytes);
}

// The last two rows show that an IPv4-mapped address encodes as its embedded IPv4 form and that a
// zone is dropped, so decoding their bytes gives a plain IPv4 endpoint rather than the input.
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeEndpointTest,
    testing::Values(
        EncodeCase{"KnxPort", Endpoint("10.0.0.1", 3671), Bytes({10, 0, 0, 1, 0x0E, 0x57})},
        EncodeCase{"PortZero", Endpoint("10.0.0.1", 0), Bytes({10, 0, 0, 1, 0x00, 0x00})},
        EncodeCase{"PortMax", Endpoint("10.0.0.1", 65535), Bytes({10, 0, 0, 1, 0xFF, 0xFF})},
        EncodeCase{"IPv4Mapped", Endpoint("::ffff:127.0.0.1", 3671),
                   Bytes({127, 0, 0, 1, 0x0E, 0x57})},
        EncodeCase{"ZoneIgnored", Endpoint("::ffff:127.0.0.1", 1, "lo"),
                   Bytes({127, 0, 0, 1, 0x00, 0x01})}),
    [](const auto& param_info) { return param_info.param.label; });

TEST(EncodeEndpointTest, RefusesAddressesWithoutIPv4Form) {
  // Loopback IPv6, a link-local address with a zone and a default-constructed address all lack an
  // IPv4 form.
  for (const UDPEndpoint& endpoint :
       {Endpoint("::1", 3671), Endpoint("fe80::1", 3671, "eth0"), UDPEndpoint{{}, 3671, {}}}) {
    const auto encoded = EncodeEndpoint6Byte(endpoint);
    ASSERT_FALSE(encoded.has_value()) << endpoint.String();
    EXPECT_EQ(encoded.error().Message(), "only IPv4 addresses are supported: invalid");
    EXPECT_TRUE(common::Is(encoded.error(), ErrInvalid));
  }
  const std::vector<UDPEndpoint> endpoints = {Endpoint("127.0.0.1", 1), Endpoint("::1", 2)};
  const auto joined = JoinEncodeEndpoints(endpoints);
  ASSERT_FALSE(joined.has_value());
  // Joining prefixes "encode endpoint: " to the per-endpoint message, and the failure at the
  // second endpoint discards the bytes already made for the first.
  EXPECT_EQ(joined.error().Message(),
            "encode endpoint: only IPv4 addresses are supported: invalid");
  // Appended to a frame under way, a failure leaves the frame as it was.
  common::Bytes frame = {1, 2, 3};
  EXPECT_FALSE(AppendEncodedEndpoints(endpoints, frame).has_value());
  EXPECT_EQ(frame, Bytes({1, 2, 3}));
}

TEST(DecodeEndpointTest, DecodingInvertsEncodingForEveryInput) {
  // Every value of each byte position, the others varying with it.
  for (int v = 0; v < 256; ++v) {
    // Each position uses a different one-to-one function of v (255-v, odd multiples, XOR), so over
    // 256 rounds every position takes all 256 byte values.
    const auto b = static_cast<std::uint8_t>(v);
    const common::Bytes bytes = {b,
                                 static_cast<std::uint8_t>(255 - v),
                                 static_cast<std::uint8_t>(v * 3),
                                 static_cast<std::uint8_t>(v * 7),
                                 b,
                                 static_cast<std::uint8_t>(v ^ 0x5A)};
    const auto endpoint = DecodeEndpoint6Byte(bytes);
    ASSERT_TRUE(endpoint.has_value());
    const auto again = EncodeEndpoint6Byte(*endpoint);
    ASSERT_TRUE(again.has_value());
    // Any six bytes decode to an IPv4 endpoint that encodes back to exactly the same bytes.
    EXPECT_EQ(common::Bytes(again->begin(), again->end()), bytes);
  }
  // The empty case and the lengths one below and one above six all fail with the same message.
  for (const std::size_t size : {0u, 5u, 7u}) {
    const auto endpoint = DecodeEndpoint6Byte(common::Bytes(size, 1));
    ASSERT_FALSE(endpoint.has_value());
    EXPECT_EQ(endpoint.error().Message(),
              "data must be exactly 6 bytes to decode an endpoint: invalid");
  }
}

// size bytes of 0x11 are split; ok says whether splitting should succeed, and endpoints gives the
// expected count.
struct SplitCase {
  std::size_t size;
  bool ok;
  std::size_t endpoints;
};

class SplitDecodeEndpointsTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitDecodeEndpointsTest, NeedsAMultipleOfSix) {
  const auto split = SplitDecodeEndpoints(common::Bytes(GetParam().size, 0x11));
  ASSERT_EQ(split.has_value(), GetParam().ok);
  if (GetParam().ok) {
    EXPECT_EQ(split->size(), GetParam().endpoints);
  } else {
    EXPECT_EQ(split.error().Message(),
              "data length must be a multiple of 6 to decode endpoints: invalid");
  }
}

// 18 bytes give 3 endpoints, while 17 and 19 are one off a multiple of six and are refused; empty
// input gives an empty list, not an error.
INSTANTIATE_TEST_SUITE_P(Table, SplitDecodeEndpointsTest,
                         testing::Values(SplitCase{0, true, 0}, SplitCase{6, true, 1},
                                         SplitCase{17, false, 0}, SplitCase{18, true, 3},
                                         SplitCase{19, false, 0}),
                         [](const auto& param_info) {
                           // Names each case after its input length, e.g. Bytes18.
                           return "Bytes" + std::to_string(param_info.param.size);
                         });

TEST(GetUDPHandlerKeyTest, KeepsItsArgumentOrder) {
  const UDPEndpoint server = Endpoint("127.0.0.1", 23456);
  const UDPEndpoint tool = Endpoint("127.0.0.1", 50123);
  // The key is the first endpoint's text, '|', then the second's, so swapping the arguments gives
  // a different key.
  EXPECT_EQ(GetUDPHandlerKey(server, tool), "127.0.0.1:23456|127.0.0.1:50123");
  EXPECT_EQ(GetUDPHandlerKey(tool, server), "127.0.0.1:50123|127.0.0.1:23456");
  // An IPv4-mapped address shows in dotted IPv4 form in the key.
  EXPECT_EQ(GetUDPHandlerKey(Endpoint("::ffff:127.0.0.1", 1), tool), "127.0.0.1:1|127.0.0.1:50123");
}

}  // namespace
}  // namespace controller
