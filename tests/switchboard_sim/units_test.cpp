/*
 * Checks the switchboard simulator's helpers with no sockets involved. ParseCommandLine returns
 * either options or an error whose message names the problem. IntervalSecondsFor turns a
 * fractional interval into whole seconds. BuildRoutedFrame and ParseRoutingHeader must agree on
 * the header placed in front of a relayed datagram. SyntheticCopy derives extra interface
 * announcements from a real search response. The copy tests run both the real and the derived
 * response through the discovery parser, so they check the encoded bytes and not only the returned
 * name.
 */
#include <gtest/gtest.h>

#include <set>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "switchboard_sim/frames.h"
#include "switchboard_sim/options.h"
#include "switchboard_sim/synthetic.h"

namespace {

using switchboard_sim::ParseCommandLine;

// One rejected command line: the arguments given to ParseCommandLine, and a piece of text that
// must appear somewhere in the error message.
struct RejectCase {
  std::vector<std::string_view> args;
  std::string_view complaint;
};

class CommandLineRejects : public testing::TestWithParam<RejectCase> {};

// Only the complaint has to be present, so the message may carry more context around it. Streaming
// the whole message makes a mismatch readable in the failure output.
TEST_P(CommandLineRejects, WithAClearMessage) {
  const auto parsed = ParseCommandLine(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().Message().find(GetParam().complaint), std::string::npos)
      << parsed.error().Message();
}

// The cases cover a missing --listen, non-loopback hosts in IPv4 and bracketed IPv6 form, ports
// above 65535, host names where an IPv4 address is needed, and flags that lack a value or take
// none. They also cover numbers out of range or not numbers at all. --cert alone and --cert
// together with --tls are refused as combinations. Both the separate-value and the --flag=value
// spellings appear, so both reach the same checks.
INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLineRejects,
    testing::Values(
        RejectCase{{}, "--listen 127.0.0.1:PORT is required"},
        RejectCase{{"--listen", "10.0.0.1:80"}, "not a loopback address"},
        RejectCase{{"--listen", "[::2]:80"}, "not a loopback address"},
        RejectCase{{"--listen", "[::1]"}, "is not [HOST]:PORT"},
        RejectCase{{"--listen", "[::1]:70000"}, "port must be 0-65535"},
        RejectCase{{"--listen", "localhost:80"}, "must be an IPv4 address"},
        RejectCase{{"--listen", "127.0.0.1:70000"}, "port must be 0-65535"},
        RejectCase{{"--listen"}, "--listen needs a value"},
        RejectCase{{"--listen", "127.0.0.1:0", "--bogus"}, "unknown argument"},
        RejectCase{{"--listen", "127.0.0.1:0", "--interval", "0"}, "must be positive"},
        RejectCase{{"--listen", "127.0.0.1:0", "--interval", "soon"}, "not a number"},
        RejectCase{{"--listen", "127.0.0.1:0", "--knx", "knx.example:3671"},
                   "must be an IPv4 address"},
        RejectCase{{"--listen", "127.0.0.1:0", "--cert", "c.pem"}, "go together"},
        RejectCase{{"--listen", "127.0.0.1:0", "--tls", "--cert", "c", "--cert-key", "k"},
                   "--tls makes its own certificate"},
        RejectCase{{"--listen", "127.0.0.1:0", "--tls=yes"}, "takes no value"},
        RejectCase{{"--listen", "127.0.0.1:0", "--pin="}, "non-empty"},
        RejectCase{{"--listen", "127.0.0.1:0", "--relay-host", "relay.test:443"},
                   "not a host name"},
        RejectCase{{"--listen", "127.0.0.1:0", "--relay-host="}, "not a host name"},
        RejectCase{{"--listen", "127.0.0.1:0", "--interfaces-per-session", "-1"},
                   "must be 0-10000"},
        RejectCase{{"--listen", "127.0.0.1:0", "--interfaces-per-session=10001"},
                   "must be 0-10000"},
        RejectCase{{"--listen", "127.0.0.1:0", "--interfaces-per-session", "2x"}, "not a number"}));

TEST(CommandLine, AcceptsEveryFlag) {
  const std::vector<std::string_view> args = {"--listen=127.0.0.2:8080",
                                              "--pin",
                                              "000042",
                                              "--knx",
                                              "127.0.0.1:3671",
                                              "--knx",
                                              "10.99.0.2:3700",
                                              "--search-interface",
                                              "veth0",
                                              "--interval",
                                              "0.5",
                                              "--key-file",
                                              "k",
                                              "--token-lifetime",
                                              "-10",
                                              "--device-version",
                                              "2.0",
                                              "--device-protocol-version",
                                              "3",
                                              "--country",
                                              "AT",
                                              "--interfaces-per-session",
                                              "19",
                                              "--relay-name",
                                              "r",
                                              "--relay-host",
                                              "relay.office.test",
                                              "--tls",
                                              "--ready-file",
                                              "ready"};
  const auto o = ParseCommandLine(args);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Listen.String(), "127.0.0.2:8080");
  EXPECT_EQ(o->PIN, "000042");
  // --knx may be given more than once and is kept in the given order: index 1 is the second
  // occurrence.
  ASSERT_EQ(o->KNX.size(), 2u);
  EXPECT_EQ(o->KNX[1].String(), "10.99.0.2:3700");
  EXPECT_EQ(o->SearchInterface, "veth0");
  EXPECT_DOUBLE_EQ(o->IntervalSeconds, 0.5);
  EXPECT_EQ(o->KeyFile, "k");
  EXPECT_DOUBLE_EQ(o->TokenLifetimeSeconds, -10);
  EXPECT_EQ(o->DeviceVersion, "2.0");
  EXPECT_EQ(o->DeviceProtocolVersion, 3);
  EXPECT_EQ(o->Country, "AT");
  EXPECT_EQ(o->InterfacesPerSession, 19);
  EXPECT_EQ(o->RelayName, "r");
  EXPECT_EQ(o->RelayHost, "relay.office.test");
  EXPECT_TRUE(o->TLS);
  EXPECT_EQ(o->ReadyFile, "ready");
}

TEST(CommandLine, ListensOnIPv6Loopback) {
  const std::vector<std::string_view> args = {"--listen", "[::1]:0"};
  const auto o = ParseCommandLine(args);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Listen.String(), "[::1]:0");
}

// Each pair is an interval in seconds as given on the command line, and the whole number of
// seconds IntervalSecondsFor must return for it.
class IntervalSeconds : public testing::TestWithParam<std::pair<double, std::int64_t>> {};

TEST_P(IntervalSeconds, RoundUpToAtLeastOne) {
  EXPECT_EQ(switchboard_sim::IntervalSecondsFor(GetParam().first), GetParam().second);
}

// Fractions round up (1.5 gives 2, 10.01 gives 11) and whole values stay (10.0 gives 10). Anything
// below one second becomes 1 (0.2 gives 1).
INSTANTIATE_TEST_SUITE_P(Values, IntervalSeconds,
                         testing::Values(std::pair{0.2, 1}, std::pair{1.0, 1}, std::pair{1.5, 2},
                                         std::pair{10.0, 10}, std::pair{10.01, 11}));

TEST(RoutingHeader, RoundTripsAndRejectsShortContent) {
  using switchboard_sim::ParseIPv4Endpoint;
  const auto origin = ParseIPv4Endpoint("127.0.0.1:51000").value();
  const auto server = ParseIPv4Endpoint("127.0.0.1:12345").value();
  const auto sender = ParseIPv4Endpoint("10.99.0.2:3671").value();
  const common::Bytes datagram = {0x06, 0x10, 0x02, 0x06};
  const auto frame = switchboard_sim::BuildRoutedFrame(origin, server, sender, datagram);
  ASSERT_TRUE(frame.has_value());
  // The frame is a 6-byte prefix, an 18-byte routing header and the datagram unchanged: 6 + 18 + 4
  // = 28 bytes here.
  ASSERT_EQ(frame->size(), 6 + 18 + datagram.size());
  // The routing header begins after the 6-byte prefix, and ParseRoutingHeader is given only what
  // follows it.
  const common::ByteView content = common::ByteView(*frame).subspan(6);
  EXPECT_EQ(content[12], 10);
  EXPECT_EQ(content[16], 0x0E);  // 3671 = 0x0E57
  const auto header = switchboard_sim::ParseRoutingHeader(content);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Origin, origin);
  EXPECT_EQ(header->Server, server);
  EXPECT_EQ(header->Target, sender);
  // 17 bytes is one short of the 18-byte header, so the parse must fail.
  EXPECT_FALSE(switchboard_sim::ParseRoutingHeader(content.subspan(0, 17)).has_value());
}

namespace kd = knx_discovery::discovery;

// n is the copy number passed to SyntheticCopy. In every case below, name ends in n + 1.
struct CopyCase {
  std::string real_name;  // the real interface's name
  int n;
  std::string name;  // the copy's
};

class SyntheticCopies : public testing::TestWithParam<CopyCase> {};

TEST_P(SyntheticCopies, KeepTheEndpointsAndDifferInNameSerialAndMAC) {
  // The fixture's friendly name is replaced first, so that each case controls the name the copy is
  // derived from.
  const auto real =
      kd::ModifyFriendlyName(knx_fixtures::Load("search_response"), GetParam().real_name).value();
  const auto copy = switchboard_sim::SyntheticCopy(real, GetParam().n);
  ASSERT_TRUE(copy.has_value()) << copy.error().Message();
  EXPECT_EQ(copy->Name, GetParam().name);
  // Both responses are parsed, so the checks below compare the encoded fields: the HPAI address
  // and port stay the same, while the serial number and MAC change.
  const auto a = kd::ParseDiscoveryResponse(real).value();
  const auto b = kd::ParseDiscoveryResponse(copy->SearchResponse).value();
  EXPECT_EQ(b.DeviceInfo.FriendlyName, GetParam().name);
  EXPECT_EQ(b.HPAI.IPAddress, a.HPAI.IPAddress);
  EXPECT_EQ(b.HPAI.Port, a.HPAI.Port);
  EXPECT_NE(b.DeviceInfo.SerialNumber, a.DeviceInfo.SerialNumber);
  EXPECT_NE(b.DeviceInfo.MACAddress, a.DeviceInfo.MACAddress);
  // An equal size shows the new name is written into the existing field rather than lengthening
  // the response.
  EXPECT_EQ(copy->SearchResponse.size(), real.size());
  // The same copy every round, so that the application refreshes it instead of adding more.
  EXPECT_EQ(switchboard_sim::SyntheticCopy(real, GetParam().n)->SearchResponse,
            copy->SearchResponse);
}

// The suffix is a space and n + 1: 1 gives " 2", 19 gives " 20". For the 30-character name, " 100"
// needs 4 characters, so the last 4 ("1234") are dropped and the name stays at 30.
INSTANTIATE_TEST_SUITE_P(
    Names, SyntheticCopies,
    testing::Values(CopyCase{"Tovra Test Interface", 1, "Tovra Test Interface 2"},
                    CopyCase{"Tovra Test Interface", 19, "Tovra Test Interface 20"},
                    // A full 30-byte name is cut so that the number fits.
                    CopyCase{"ABCDEFGHIJKLMNOPQRSTUVWXYZ1234", 99,
                             "ABCDEFGHIJKLMNOPQRSTUVWXYZ 100"}));

// The serials go into a set, so a single repeat among the 1000 copies would leave it smaller than
// 1000.
TEST(SyntheticCopies, HaveDistinctSerialNumbersAcrossManyCopies) {
  const auto real = knx_fixtures::Load("search_response");
  std::set<std::array<std::uint8_t, 6>> serials;
  for (int n = 1; n <= 1000; ++n) {
    const auto copy = switchboard_sim::SyntheticCopy(real, n).value();
    serials.insert(kd::ParseDiscoveryResponse(copy.SearchResponse)->DeviceInfo.SerialNumber);
  }
  EXPECT_EQ(serials.size(), 1000u);
}

// n = 0 is refused, a search request is not a response, and the first 40 bytes of a real response
// are too short to parse.
TEST(SyntheticCopies, RejectBrokenInputAndNumbersBelowOne) {
  const auto real = knx_fixtures::Load("search_response");
  EXPECT_FALSE(switchboard_sim::SyntheticCopy(real, 0).has_value());
  EXPECT_FALSE(switchboard_sim::SyntheticCopy(knx_fixtures::Load("search_request"), 1).has_value());
  EXPECT_FALSE(
      switchboard_sim::SyntheticCopy(common::ByteView(real).subspan(0, 40), 1).has_value());
}

}  // namespace
