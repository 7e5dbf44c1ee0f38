#include "common/transport_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/certificates.h"

namespace common {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

// A connected client and server over loopback; the parameter says whether with TLS.
class TransportStreamTest : public ::testing::TestWithParam<bool> {
 protected:
  TransportStreamTest() {
    test_support::InstallSelfSignedCertificate(server_tls_);
    client_tls_.set_verify_mode(ssl::verify_none);
  }

  void Connect() {
    const bool tls = GetParam();
    tcp::acceptor acceptor(io_, {net::ip::make_address("127.0.0.1"), 0});
    tcp::socket accepted(io_);
    client_.emplace(tls ? TransportStream(io_.get_executor(), client_tls_)
                        : TransportStream(io_.get_executor()));
    error_code accept_ec, connect_ec;
    acceptor.async_accept(accepted, [&](const error_code& ec) { accept_ec = ec; });
    client_->Tcp().async_connect(acceptor.local_endpoint(),
                                 [&](const error_code& ec) { connect_ec = ec; });
    RunAll();
    ASSERT_FALSE(accept_ec) << accept_ec.message();
    ASSERT_FALSE(connect_ec) << connect_ec.message();
    server_.emplace(tls ? TransportStream(std::move(accepted), server_tls_)
                        : TransportStream(std::move(accepted)));
    if (!tls) return;
    error_code client_ec, server_ec;
    client_->Tls()->async_handshake(ssl::stream_base::client,
                                    [&](const error_code& ec) { client_ec = ec; });
    server_->Tls()->async_handshake(ssl::stream_base::server,
                                    [&](const error_code& ec) { server_ec = ec; });
    RunAll();
    ASSERT_FALSE(client_ec) << client_ec.message();
    ASSERT_FALSE(server_ec) << server_ec.message();
  }

  // Runs until every operation has completed.
  void RunAll() {
    io_.run();
    io_.restart();
  }

  net::io_context io_;
  ssl::context server_tls_{ssl::context::tls_server};
  ssl::context client_tls_{ssl::context::tls_client};
  std::optional<TransportStream> client_;
  std::optional<TransportStream> server_;
};

TEST_P(TransportStreamTest, AWriteOfManyBuffersArrivesWholeAndInOrder) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  // More pieces than one write hands on, and empty ones among them.
  std::vector<std::string> pieces;
  for (std::size_t i = 0; i < 3 * TransportStream::kMaxGather + 1; ++i) {
    pieces.push_back(i % 5 == 2 ? "" : std::string(100 + i, static_cast<char>('a' + i % 26)));
  }
  std::vector<net::const_buffer> buffers;
  std::string expected;
  for (const auto& piece : pieces) {
    buffers.push_back(net::buffer(piece));
    expected += piece;
  }
  std::string received(expected.size(), '\0');
  error_code write_ec, read_ec;
  std::size_t written = 0, read = 0;
  net::async_write(*client_, buffers, [&](const error_code& ec, std::size_t n) {
    write_ec = ec;
    written = n;
  });
  net::async_read(*server_, net::buffer(received), [&](const error_code& ec, std::size_t n) {
    read_ec = ec;
    read = n;
  });
  RunAll();
  EXPECT_FALSE(write_ec) << write_ec.message();
  EXPECT_FALSE(read_ec) << read_ec.message();
  EXPECT_EQ(written, expected.size());
  EXPECT_EQ(read, expected.size());
  EXPECT_EQ(received, expected);
}

// What the WebSocket layer's time limits rely on to end a stalled connection.
TEST_P(TransportStreamTest, ClosingEndsAReadInProgress) {
  ASSERT_NO_FATAL_FAILURE(Connect());
  std::array<char, 16> into{};
  std::optional<error_code> read_ec;
  server_->async_read_some(net::buffer(into),
                           [&](const error_code& ec, std::size_t) { read_ec = ec; });
  net::post(io_, [&] { beast_close_socket(*server_); });
  RunAll();
  ASSERT_TRUE(read_ec.has_value());
  EXPECT_EQ(*read_ec, net::error::operation_aborted) << read_ec->message();
}

INSTANTIATE_TEST_SUITE_P(Transports, TransportStreamTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& transport) {
                           return transport.param ? "TLS" : "Plain";
                         });

}  // namespace
}  // namespace common
