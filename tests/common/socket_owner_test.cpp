// Who owns a local socket, read from the kernel's socket tables.

#include "common/socket_owner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

namespace common {
namespace {

namespace ip = boost::asio::ip;

constexpr const char* kUDP =
    "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode ref pointer drops\n"
    "  120: 0100007F:3039 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 "
    "1 2 0000000000000000 0\n"
    "  121: 00000000:303A 00000000:0000 07 00000000:00000000 00:00000000 00000000 65534        0 "
    "3 2 0000000000000000 0\n"
    "  122: 00000000:303D 00000000:0000 07 00000000:00000000 00:00000000 00000000     7        0 "
    "4 2 0000000000000000 0\n"
    "  123: 0100007F:303D 0100007F:0E57 01 00000000:00000000 00:00000000 00000000     8        0 "
    "5 2 0000000000000000 0\n";

constexpr const char* kUDP6 =
    "  sl  local_address                         remote_address                        st "
    "tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
    "   60: 00000000000000000000000000000000:303B 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000     0        0 6 2 0000000000000000 0\n"
    "   61: 0000000000000000FFFF00000100007F:303C 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000    42        0 7 2 0000000000000000 0\n";

struct OwnerCase {
  const char* name;
  bool ipv6;
  const char* address;
  std::uint16_t port;
  std::optional<uid_t> owner;
};

class FindSocketOwnerTest : public testing::TestWithParam<OwnerCase> {};

TEST_P(FindSocketOwnerTest, ReadsTheOwnerOfTheSocketThatSent) {
  const OwnerCase& c = GetParam();
  EXPECT_EQ(FindSocketOwner(c.ipv6 ? kUDP6 : kUDP, c.ipv6, ip::make_address(c.address), c.port),
            c.owner);
}

INSTANTIATE_TEST_SUITE_P(
    Table, FindSocketOwnerTest,
    testing::Values(OwnerCase{"BoundToTheAddress", false, "127.0.0.1", 0x3039, 1000},
                    OwnerCase{"BoundToAllAddresses", false, "127.0.0.5", 0x303A, 65534},
                    OwnerCase{"OtherAddressSamePort", false, "127.0.0.2", 0x3039, std::nullopt},
                    OwnerCase{"NoSocketOnThePort", false, "127.0.0.1", 0x4000, std::nullopt},
                    OwnerCase{"AddressBeatsWildcard", false, "127.0.0.1", 0x303D, 8},
                    OwnerCase{"DualStackWildcard", true, "127.0.0.9", 0x303B, 0},
                    OwnerCase{"MappedAddress", true, "127.0.0.1", 0x303C, 42},
                    OwnerCase{"MappedOtherAddress", true, "127.0.0.2", 0x303C, std::nullopt}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(SocketOwnerTest, FindsThisProcessesOwnSockets) {
  boost::asio::io_context io;
  const auto loopback = ip::make_address("127.0.0.1");
  ip::udp::socket udp(io, {loopback, 0});
  ip::tcp::acceptor tcp(io, {loopback, 0});
  const auto udpPort = udp.local_endpoint().port();
  const auto tcpPort = tcp.local_endpoint().port();
  EXPECT_EQ(SocketOwner(SocketTable::kUDP, loopback, udpPort), ::geteuid());
  EXPECT_EQ(SocketOwner(SocketTable::kTCP, loopback, tcpPort), ::geteuid());
  udp.close();
  tcp.close();
  EXPECT_EQ(SocketOwner(SocketTable::kUDP, loopback, udpPort), std::nullopt);
  EXPECT_EQ(SocketOwner(SocketTable::kTCP, loopback, tcpPort), std::nullopt);
}

}  // namespace
}  // namespace common
