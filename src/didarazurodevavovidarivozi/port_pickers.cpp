/*
 * These functions pick loopback ports for the UDP servers that stand in for remote interfaces. A
 * cache key first maps to a fixed port, which is kept only if it can be bound on loopback;
 * otherwise the system is asked for a free port.
 */
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/io_runtime.h"
#include "common/sha256.h"
#include "didarazurodevavovidarivozi/errors.h"
#include "didarazurodevavovidarivozi/log.h"
#include "didarazurodevavovidarivozi/udp_server_component.h"

namespace didarazurodevavovidarivozi {

namespace ip = boost::asio::ip;

// The first four digest bytes are read big-endian and folded into the range 10000 to 29999, so the
// same key always gives the same port.
std::uint16_t portForCacheKey(std::string_view key) {
  const common::Sha256Digest digest = common::Sha256(key);
  const std::uint32_t x = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                          std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
  return static_cast<std::uint16_t>(x % 20000 + 10000);
}

std::uint16_t getConsistentPortForCacheKey(std::string_view key) {
  const std::uint16_t port = portForCacheKey(key);
  Log().Debug().Msgf("Mapped cache key '{}' to consistent port {}", key, port);
  ip::udp::socket probe(common::IoRuntime::Shared().Context());
  boost::system::error_code ec;
  probe.open(ip::udp::v4(), ec);
  if (!ec) probe.bind({ip::address_v4::loopback(), port}, ec);
  if (ec) {
    Log().Debug().Msgf(
        "Consistent UDP port {} for cache key '{}' is not available, will use random port", port,
        key);
    // Zero means the fixed port could not be opened or bound.
    return 0;
  }
  probe.close(ec);
  Log().Debug().Msgf("Consistent UDP port {} for cache key '{}' is available", port, key);
  return port;
}

common::Result<std::uint16_t> getRandomAvailablePort() {
  ip::tcp::acceptor listener(common::IoRuntime::Shared().Context());
  boost::system::error_code ec;
  listener.open(ip::tcp::v4(), ec);
  // Binding to port 0 lets the system choose. The listener is closed before returning, so the port
  // is only known to have been free at the time of the call.
  if (!ec) listener.bind({ip::address_v4::loopback(), 0}, ec);
  if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Fail(common::Wrap(common::Error(ec.message()), "listen tcp"));
  const ip::tcp::endpoint local = listener.local_endpoint(ec);
  if (ec) return common::Fail(common::Wrap(ErrInvalid, "get tcp addr"));
  listener.close(ec);
  Log().Debug().Msgf("Found available port: {}", local.port());
  return local.port();
}

}  // namespace didarazurodevavovidarivozi
