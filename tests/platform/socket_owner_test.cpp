// Who owns the socket at the other end, asked of the kernel about real sockets.

#include "platform/socket_owner.h"

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "support/eventually.h"
#include "support/foreign_program.h"

namespace platform {
namespace {

namespace ip = boost::asio::ip;

const ip::address kLoopback = ip::make_address("127.0.0.1");

template <class Endpoint>
SocketAddress At(const Endpoint& endpoint) {
  return {endpoint.address(), endpoint.port()};
}

class SocketOwnerTest : public testing::Test {
 protected:
  boost::asio::io_context io_;
};

TEST_F(SocketOwnerTest, DatagramsFromThisUsersSocketUntilItCloses) {
  ip::udp::socket server(io_, {kLoopback, 0});
  ip::udp::socket tool(io_, {kLoopback, 0});
  const auto source = At(tool.local_endpoint());
  const auto owner = DatagramSourceOwner(source, At(server.local_endpoint()));
  EXPECT_EQ(owner.Kind, Ownership::kCurrentUser) << owner.Who;
  EXPECT_EQ(Describe(owner), "uid " + std::to_string(::geteuid()));

  tool.close();
  const auto gone = DatagramSourceOwner(source, At(server.local_endpoint()));
  EXPECT_EQ(gone.Kind, Ownership::kUnknown);
  EXPECT_EQ(Describe(gone), "unknown: no socket sends from there");
}

// This program's own wildcard socket (the multicast responder on 0.0.0.0:3671) must not vouch
// for a closed socket of someone else that sent from 127.0.0.1 on the same port.
TEST_F(SocketOwnerTest, ThisProgramsOwnWildcardSocketVouchesForNobody) {
  ip::udp::socket server(io_, {kLoopback, 0});
  ip::udp::socket responder(io_, {ip::address_v4::any(), 0});
  const auto owner = DatagramSourceOwner({kLoopback, responder.local_endpoint().port()},
                                         At(server.local_endpoint()));
  EXPECT_EQ(owner.Kind, Ownership::kUnknown) << owner.Who;
}

TEST_F(SocketOwnerTest, DatagramsFromAnotherUsersSocket) {
  if (!tovra_test::CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and python3";
  ip::udp::socket server(io_, {kLoopback, 0});
  tovra_test::ForeignProgram foreign("udp " + std::to_string(server.local_endpoint().port()));
  const int port = foreign.ReadNumber();
  ASSERT_GT(port, 0);
  const auto owner = DatagramSourceOwner({kLoopback, static_cast<std::uint16_t>(port)},
                                         At(server.local_endpoint()));
  // Released by a datagram from another port than the server's.
  ip::udp::socket release(io_, {kLoopback, 0});
  release.send_to(boost::asio::buffer("x", 1), {kLoopback, static_cast<std::uint16_t>(port)});
  EXPECT_EQ(foreign.ReadNumber(), 0) << "answers the foreign program received";
  EXPECT_EQ(owner.Kind, Ownership::kOtherUser);
  EXPECT_EQ(owner.Who, "uid 65534");
}

TEST_F(SocketOwnerTest, BothEndsOfAConnectionOfThisUser) {
  ip::tcp::acceptor acceptor(io_, {kLoopback, 0});
  ip::tcp::socket client(io_);
  client.connect(acceptor.local_endpoint());
  ip::tcp::socket accepted = acceptor.accept();
  EXPECT_EQ(StreamPeerOwner(At(accepted.local_endpoint()), At(accepted.remote_endpoint())).Kind,
            Ownership::kCurrentUser);
  EXPECT_EQ(StreamPeerOwner(At(client.local_endpoint()), At(client.remote_endpoint())).Kind,
            Ownership::kCurrentUser);
  // A listener on the peer's address is not the peer.
  const auto stranger = StreamPeerOwner({kLoopback, 1}, At(acceptor.local_endpoint()));
  EXPECT_EQ(stranger.Kind, Ownership::kUnknown);
  EXPECT_EQ(stranger.Who, "no such connection");
}

// The end that closes first lingers in TIME_WAIT, where the kernel names root as its owner.
TEST_F(SocketOwnerTest, AClosedConnectionsRemnantIsNobodys) {
  ip::tcp::acceptor acceptor(io_, {kLoopback, 0});
  ip::tcp::socket client(io_);
  client.connect(acceptor.local_endpoint());
  ip::tcp::socket accepted = acceptor.accept();
  const auto server = At(accepted.local_endpoint());
  const auto peer = At(accepted.remote_endpoint());
  client.close();
  accepted.close();
  SocketOwner owner;
  EXPECT_TRUE(test_support::Eventually([&] {
    owner = StreamPeerOwner(server, peer);
    return owner.Kind == Ownership::kUnknown;
  })) << Describe(owner);
}

// Even before the program accepts a connection, its socket is known as that program's user's.
TEST_F(SocketOwnerTest, AnotherUsersListenerBeforeItAccepts) {
  if (!tovra_test::CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and python3";
  tovra_test::ForeignProgram squatter("listen");
  const int port = squatter.ReadNumber();
  ASSERT_GT(port, 0);
  ip::tcp::socket client(io_);
  client.connect({kLoopback, static_cast<std::uint16_t>(port)});
  const auto owner = StreamPeerOwner(At(client.local_endpoint()), At(client.remote_endpoint()));
  EXPECT_EQ(owner.Kind, Ownership::kOtherUser);
  EXPECT_EQ(owner.Who, "uid 65534");
}

}  // namespace
}  // namespace platform
