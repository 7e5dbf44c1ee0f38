/*
 * Tests IPAddress parsing, comparison and printing, and the host:port text of UDPEndpoint. Dotted
 * IPv4 text is stored as 4 bytes and IPv6 text as 16. An IPv4-mapped IPv6 address still yields its
 * IPv4 form through To4, prints as plain dotted text and compares equal to the plain IPv4 value. A
 * default-constructed address is empty, and it is not the same as 0.0.0.0.
 */
#include "udp_server/endpoint.h"

#include <gtest/gtest.h>

#include "udp_server/errors.h"

namespace udp_server {
namespace {

// One parse case: the input text, the stored byte count, whether To4 finds an IPv4 form, whether
// the address is unspecified, and the printed text.
struct AddressCase {
  std::string text;
  std::size_t size;
  bool has_v4;
  bool unspecified;
  std::string printed;
};

class IPAddressTest : public testing::TestWithParam<AddressCase> {};

TEST_P(IPAddressTest, ParsesAndPrints) {
  const auto ip = IPAddress::Parse(GetParam().text);
  ASSERT_TRUE(ip.has_value()) << ip.error().Message();
  EXPECT_EQ(ip->Bytes().size(), GetParam().size);
  EXPECT_EQ(ip->To4().has_value(), GetParam().has_v4);
  EXPECT_EQ(ip->IsUnspecified(), GetParam().unspecified);
  EXPECT_EQ(ip->String(), GetParam().printed);
}

INSTANTIATE_TEST_SUITE_P(Table, IPAddressTest,
                         testing::Values(AddressCase{"127.0.0.1", 4, true, false, "127.0.0.1"},
                                         AddressCase{"0.0.0.0", 4, true, true, "0.0.0.0"},
                                         AddressCase{"::ffff:192.168.1.50", 16, true, false,
                                                     "192.168.1.50"},
                                         AddressCase{"::ffff:0.0.0.0", 16, true, true, "0.0.0.0"},
                                         AddressCase{"::", 16, false, true, "::"},
                                         AddressCase{"::1", 16, false, false, "::1"},
                                         AddressCase{"fe80::1", 16, false, false, "fe80::1"}));

TEST(IPAddressTest, MappedAndPlainIPv4AreEqual) {
  EXPECT_EQ(IPAddress::Parse("::ffff:127.0.0.1").value(), IPAddress::V4(127, 0, 0, 1));
  EXPECT_NE(IPAddress::Parse("::1").value(), IPAddress::V4(127, 0, 0, 1));
  // An empty IPAddress() differs from the all-zero IPv4 address, though two empty ones compare
  // equal.
  EXPECT_NE(IPAddress(), IPAddress::V4(0, 0, 0, 0));
  EXPECT_EQ(IPAddress(), IPAddress());
}

TEST(IPAddressTest, RejectsWhatIsNoAddress) {
  for (const std::string text : {"", "127.0.0", "localhost", "1.2.3.4.5", "::g"}) {
    const auto ip = IPAddress::Parse(text);
    ASSERT_FALSE(ip.has_value()) << text;
    EXPECT_TRUE(common::Is(ip.error(), ErrInvalid));
  }
  // Five bytes fits neither the 4-byte nor the 16-byte form, so FromBytes refuses it. Zero bytes
  // gives an empty address.
  const common::Bytes five(5, 1);
  EXPECT_FALSE(IPAddress::FromBytes(five).has_value());
  EXPECT_TRUE(IPAddress::FromBytes({}).value().Empty());
}

TEST(UDPEndpointTest, PrintsTheUsualHostPortText) {
  EXPECT_EQ((UDPEndpoint{IPAddress::V4(127, 0, 0, 1), 50123, {}}).String(), "127.0.0.1:50123");
  EXPECT_EQ((UDPEndpoint{IPAddress::Parse("::ffff:10.0.0.1").value(), 3671, {}}).String(),
            "10.0.0.1:3671");
  // A zone is printed after % inside the brackets. The mapped address just above loses both the
  // brackets and its IPv6 prefix.
  EXPECT_EQ((UDPEndpoint{IPAddress::Parse("fe80::1").value(), 3671, "eth0"}).String(),
            "[fe80::1%eth0]:3671");
  // An empty address prints nothing before the colon.
  EXPECT_EQ((UDPEndpoint{IPAddress(), 80, {}}).String(), ":80");
  EXPECT_EQ(fmt::format("{}", UDPEndpoint{IPAddress::V4(1, 2, 3, 4), 5, {}}), "1.2.3.4:5");
}

}  // namespace
}  // namespace udp_server
