/*
 * Sends one datagram from a short-lived UDP socket on the shared I/O context. Open, bind and
 * connect share one error code, so the first failure skips the later steps and is reported as a
 * dial error. A send error or a short send is reported only after the socket has been closed.
 */
#include "knx_discovery/discovery/send_response.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_runtime.h"
#include "knx_discovery/discovery/errors.h"
#include "udp_server/asio_endpoint.h"

namespace knx_discovery::discovery {

common::Result<std::size_t> SendResponse(common::ByteView data,
                                         const udp_server::UDPEndpoint& destination,
                                         const udp_server::IPAddress& from) {
  const auto target = udp_server::ToAsio(destination);
  boost::asio::ip::udp::socket socket(common::IoRuntime::Shared().Context());
  boost::system::error_code ec;
  socket.open(target.protocol(), ec);
  // Port 0 lets the system choose the local port on the given address.
  if (!ec && !from.Empty()) socket.bind(udp_server::ToAsio({from, 0, {}}), ec);
  if (!ec) socket.connect(target, ec);
  if (ec) return common::Fail(common::Wrap(common::Error(ec.message()), "dial udp"));
  const std::size_t sent = socket.send(boost::asio::buffer(data.data(), data.size()), 0, ec);
  boost::system::error_code ignored;
  socket.close(ignored);
  if (ec) return common::Fail(common::Wrap(common::Error(ec.message()), "write to udp"));
  if (sent != data.size()) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "only sent {} of {} bytes in response", sent, data.size()));
  }
  return sent;
}

}  // namespace knx_discovery::discovery
