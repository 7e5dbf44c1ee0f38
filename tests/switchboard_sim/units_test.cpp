#include <gtest/gtest.h>

#include "switchboard_sim/frames.h"
#include "switchboard_sim/options.h"

namespace {

using switchboard_sim::ParseCommandLine;

struct RejectCase {
  std::vector<std::string_view> args;
  std::string_view complaint;
};

class CommandLineRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(CommandLineRejects, WithAClearMessage) {
  const auto parsed = ParseCommandLine(GetParam().args);
  ASSERT_FALSE(parsed.has_value());
  EXPECT_NE(parsed.error().Message().find(GetParam().complaint), std::string::npos)
      << parsed.error().Message();
}

INSTANTIATE_TEST_SUITE_P(
    Flags, CommandLineRejects,
    testing::Values(RejectCase{{}, "--listen 127.0.0.1:PORT is required"},
                    RejectCase{{"--listen", "10.0.0.1:80"}, "not a loopback address"},
                    RejectCase{{"--listen", "localhost:80"}, "must be an IPv4 address"},
                    RejectCase{{"--listen", "127.0.0.1:70000"}, "port must be 0-65535"},
                    RejectCase{{"--listen"}, "--listen needs a value"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--bogus"}, "unknown argument"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--interval", "0"}, "must be positive"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--interval", "soon"}, "not a number"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--knx", "knx.example:3671"},
                               "must be an IPv4 address"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--cert", "c.pem"}, "go together"},
                    RejectCase{
                        {"--listen", "127.0.0.1:0", "--tls", "--cert", "c", "--cert-key", "k"},
                        "--tls makes its own certificate"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--tls=yes"}, "takes no value"},
                    RejectCase{{"--listen", "127.0.0.1:0", "--pin="}, "non-empty"}));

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
                                              "--relay-name",
                                              "r",
                                              "--tls",
                                              "--ready-file",
                                              "ready"};
  const auto o = ParseCommandLine(args);
  ASSERT_TRUE(o.has_value()) << o.error().Message();
  EXPECT_EQ(o->Listen.String(), "127.0.0.2:8080");
  EXPECT_EQ(o->PIN, "000042");
  ASSERT_EQ(o->KNX.size(), 2u);
  EXPECT_EQ(o->KNX[1].String(), "10.99.0.2:3700");
  EXPECT_EQ(o->SearchInterface, "veth0");
  EXPECT_DOUBLE_EQ(o->IntervalSeconds, 0.5);
  EXPECT_EQ(o->KeyFile, "k");
  EXPECT_DOUBLE_EQ(o->TokenLifetimeSeconds, -10);
  EXPECT_EQ(o->DeviceVersion, "2.0");
  EXPECT_EQ(o->DeviceProtocolVersion, 3);
  EXPECT_EQ(o->Country, "AT");
  EXPECT_EQ(o->RelayName, "r");
  EXPECT_TRUE(o->TLS);
  EXPECT_EQ(o->ReadyFile, "ready");
}

class IntervalSeconds : public testing::TestWithParam<std::pair<double, std::int64_t>> {};

TEST_P(IntervalSeconds, RoundUpToAtLeastOne) {
  EXPECT_EQ(switchboard_sim::IntervalSecondsFor(GetParam().first), GetParam().second);
}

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
  ASSERT_EQ(frame->size(), 6 + 18 + datagram.size());
  const common::ByteView content = common::ByteView(*frame).subspan(6);
  EXPECT_EQ(content[12], 10);
  EXPECT_EQ(content[16], 0x0E);  // 3671 = 0x0E57
  const auto header = switchboard_sim::ParseRoutingHeader(content);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Origin, origin);
  EXPECT_EQ(header->Server, server);
  EXPECT_EQ(header->Target, sender);
  EXPECT_FALSE(switchboard_sim::ParseRoutingHeader(content.subspan(0, 17)).has_value());
}

}  // namespace
