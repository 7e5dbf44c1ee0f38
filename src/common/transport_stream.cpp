/*
 * Implements the plain-or-TLS stream by holding one of two stream types in a variant and
 * forwarding each operation through std::visit to whichever is present. The TCP layer is either
 * the stream itself or the one beneath TLS, so the executor and closing always go through it.
 * Reads, writes and teardown start on the live alternative with handlers bound to that executor.
 */
#include "common/transport_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace common {

namespace net = boost::asio;
namespace beast = boost::beast;

TransportStream::TransportStream(const executor_type& executor)
    : stream_(std::in_place_type<TcpStream>, executor) {}

TransportStream::TransportStream(net::ip::tcp::socket socket)
    : stream_(std::in_place_type<TcpStream>, std::move(socket)) {}

TransportStream::TransportStream(const executor_type& executor, net::ssl::context& tls)
    : stream_(std::in_place_type<TlsStream>, executor, tls) {}

TransportStream::TransportStream(net::ip::tcp::socket socket, net::ssl::context& tls)
    : stream_(std::in_place_type<TlsStream>, std::move(socket), tls) {}

TransportStream::TransportStream(TransportStream&&) noexcept = default;
TransportStream::~TransportStream() = default;

TransportStream::executor_type TransportStream::get_executor() noexcept {
  return Tcp().get_executor();
}

TransportStream::TcpStream& TransportStream::Tcp() noexcept {
  // Under TLS the TCP stream is the layer beneath it, so both kinds reach the socket by one path.
  if (auto* tls = std::get_if<TlsStream>(&stream_)) return tls->next_layer();
  return std::get<TcpStream>(stream_);
}

TransportStream::TlsStream* TransportStream::Tls() noexcept {
  return std::get_if<TlsStream>(&stream_);
}

// The handlers complete on the stream's executor, as they would without the erasure (the
// protocol layers above use it as theirs). Boost 1.81 cannot post to the executor that a
// type-erased handler would otherwise bring.
void TransportStream::ReadSome(net::mutable_buffer into, IoHandler handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_read_some(into, net::bind_executor(get_executor(), std::move(handler)));
      },
      stream_);
}

void TransportStream::WriteSome(const ConstBuffers& from, IoHandler handler) {
  std::visit(
      [&](auto& stream) {
        stream.async_write_some(from, net::bind_executor(get_executor(), std::move(handler)));
      },
      stream_);
}

void TransportStream::AsyncTeardown(beast::role_type role, TeardownHandler handler) {
  std::visit(
      [&](auto& stream) {
        using beast::websocket::async_teardown;
        // Unqualified call: lookup picks Beast's teardown for the plain TCP stream or, through the
        // ssl header included above, the one for the TLS stream.
        async_teardown(role, stream, net::bind_executor(get_executor(), std::move(handler)));
      },
      stream_);
}

void TransportStream::Close() noexcept {
  // Closes the socket directly, also under TLS, without a TLS shutdown exchange.
  Tcp().close();
}

void beast_close_socket(TransportStream& stream) {
  // Beast calls this to drop the connection outright, so it reaches the same socket close.
  stream.Close();
}

}  // namespace common
