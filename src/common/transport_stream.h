#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <cstddef>
#include <utility>
#include <variant>

namespace common {

// A TCP connection, plain or with TLS, as one stream type. The WebSocket and HTTP code on top is
// then compiled once rather than once per transport, which was most of a relay source's build
// time; the price is one type-erased handler per read or write.
class TransportStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using TcpStream = boost::beast::tcp_stream;
  using TlsStream = boost::asio::ssl::stream<TcpStream>;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using TeardownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // The most buffers one write hands on; a write may take less than it was given, so the rest
  // simply goes in the next write.
  static constexpr std::size_t kMaxGather = 8;
  struct ConstBuffers {
    std::array<boost::asio::const_buffer, kMaxGather> items{};
    std::size_t count = 0;
    const boost::asio::const_buffer* begin() const { return items.data(); }
    const boost::asio::const_buffer* end() const { return items.data() + count; }
  };

  // Plain TCP.
  explicit TransportStream(const executor_type& executor);
  explicit TransportStream(boost::asio::ip::tcp::socket socket);
  // TLS over TCP; the context must outlive the stream.
  TransportStream(const executor_type& executor, boost::asio::ssl::context& tls);
  TransportStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);

  TransportStream(TransportStream&&) noexcept;
  ~TransportStream();

  executor_type get_executor() noexcept;
  // The TCP layer: connecting, socket options, time limits and closing.
  TcpStream& Tcp() noexcept;
  // The TLS layer for its handshake; null on a plain connection.
  TlsStream* Tls() noexcept;

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) {
          ReadSome(into, IoHandler(std::move(handler)));
        },
        token, FirstNonEmpty(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& from) {
          WriteSome(from, IoHandler(std::move(handler)));
        },
        token, Gather(buffers));
  }

  void AsyncTeardown(boost::beast::role_type role, TeardownHandler handler);
  void Close() noexcept;

 private:
  template <class MutableBufferSequence>
  static boost::asio::mutable_buffer FirstNonEmpty(const MutableBufferSequence& buffers) {
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != end; ++it) {
      const boost::asio::mutable_buffer buffer(*it);
      if (buffer.size() != 0) return buffer;
    }
    return {};
  }

  template <class ConstBufferSequence>
  static ConstBuffers Gather(const ConstBufferSequence& buffers) {
    ConstBuffers gathered;
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != end && gathered.count < kMaxGather; ++it) {
      const boost::asio::const_buffer buffer(*it);
      if (buffer.size() != 0) gathered.items[gathered.count++] = buffer;
    }
    return gathered;
  }

  void ReadSome(boost::asio::mutable_buffer into, IoHandler handler);
  void WriteSome(const ConstBuffers& from, IoHandler handler);

  std::variant<TcpStream, TlsStream> stream_;
};

// Beast's customisation points, found by argument-dependent lookup: the WebSocket layer's close
// handshake and its time limits.
void beast_close_socket(TransportStream& stream);

template <class Handler>
void async_teardown(boost::beast::role_type role, TransportStream& stream, Handler&& handler) {
  stream.AsyncTeardown(role, TransportStream::TeardownHandler(std::forward<Handler>(handler)));
}

}  // namespace common
