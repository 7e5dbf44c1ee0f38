#include "knx_discovery/discovery/send_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <optional>

#include "fixtures/knx/knx_fixtures.h"
#include "support/without_network.h"

namespace knx_discovery::discovery {
namespace {

namespace ip = boost::asio::ip;
using testing::StartsWith;
using tovra_test::RunWithoutNetwork;

class SendResponseTest : public testing::Test {
 protected:
  void SetUp() override {
    receiver_.open(ip::udp::v4());
    receiver_.bind({ip::address_v4::loopback(), 0});
  }

  udp_server::UDPEndpoint Destination() const {
    return {udp_server::IPAddress::V4(127, 0, 0, 1), receiver_.local_endpoint().port(), {}};
  }

  // One datagram, or an empty one after a second.
  std::pair<common::Bytes, ip::udp::endpoint> ReceiveOne() {
    receiver_.non_blocking(true);
    common::Bytes buffer(70000);
    ip::udp::endpoint from;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < deadline) {
      boost::system::error_code ec;
      const std::size_t n = receiver_.receive_from(boost::asio::buffer(buffer), from, 0, ec);
      if (!ec) return {common::Bytes(buffer.begin(), buffer.begin() + static_cast<long>(n)), from};
      receiver_.wait(ip::udp::socket::wait_read, ec);
    }
    return {};
  }

  boost::asio::io_context io_;
  ip::udp::socket receiver_{io_};
};

TEST_F(SendResponseTest, SendsOneDatagramFromAFreshEphemeralPort) {
  const common::Bytes frame = knx_fixtures::Load("search_response");
  ASSERT_EQ(SendResponse(frame, Destination()).value(), frame.size());
  const auto [first, first_from] = ReceiveOne();
  EXPECT_EQ(first, frame);

  ASSERT_EQ(SendResponse(frame, Destination()).value(), frame.size());
  const auto [second, second_from] = ReceiveOne();
  EXPECT_EQ(second, frame);
  EXPECT_NE(first_from.port(), 0);
  // Each call has a socket of its own, closed again: the next one gets another port.
  EXPECT_NE(first_from.port(), second_from.port());
}

TEST(SendResponseFailureTest, ReportsASocketThatCannotReachTheDestination) {
  const common::Bytes frame = knx_fixtures::Load("search_response");
  std::optional<common::Result<std::size_t>> sent;
  if (!RunWithoutNetwork([&] {
        sent = SendResponse(frame, {udp_server::IPAddress::V4(127, 0, 0, 1), 3671, {}});
      })) {
    GTEST_SKIP() << "needs a network namespace of its own (CAP_SYS_ADMIN)";
  }
  ASSERT_FALSE(sent->has_value());
  EXPECT_EQ(sent->error().Message(), "dial udp: Network is unreachable");
}

TEST_F(SendResponseTest, ReportsAWriteThatTheSystemRefuses) {
  const common::Bytes oversized(65508, 0x06);  // one byte beyond an IPv4 datagram
  const auto sent = SendResponse(oversized, Destination());
  ASSERT_FALSE(sent.has_value());
  EXPECT_THAT(sent.error().Message(), StartsWith("write to udp: "));
}

}  // namespace
}  // namespace knx_discovery::discovery
