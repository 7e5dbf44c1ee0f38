#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_runtime.h"
#include "udp_server/errors.h"
#include "udp_server/udp_server.h"

namespace udp_server {

// Connecting a UDP socket only makes the system pick a route; no datagram is sent. The
// address is from a documentation range (RFC 5737), so it names no real host either.
common::Result<IPAddress> GetOutboundIP() {
  namespace ip = boost::asio::ip;
  const ip::udp::endpoint probe(ip::make_address_v4("198.51.100.1"), 80);
  ip::udp::socket socket(common::IoRuntime::Shared().Context());
  boost::system::error_code ec;
  socket.open(ip::udp::v4(), ec);
  if (!ec) socket.connect(probe, ec);
  if (ec) {
    return common::Fail(
        common::Wrap(common::Error(ec.message()), "failed to determine outbound IP"));
  }
  const ip::udp::endpoint local = socket.local_endpoint(ec);
  if (ec || !local.address().is_v4()) {
    return common::Fail(common::Wrap(ErrInvalid, "local address not UDP"));
  }
  return IPAddress::FromV4(local.address().to_v4().to_bytes());
}

}  // namespace udp_server
