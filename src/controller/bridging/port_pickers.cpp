#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <map>
#include <mutex>

#include "common/io_runtime.h"
#include "common/sha256.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/udp_server_component.h"

namespace controller {

namespace ip = boost::asio::ip;

namespace {

// Random ports handed to local servers of this process in the last moments. A port is free
// when picked but bound only later, on the server's own thread: without this record two servers
// set up at the same time can be given one port, and the second fails to bind. Once the server
// has had time to bind, the port's own state tells.
class HandedOutPorts {
 public:
  // False when the port was handed out within the bind window.
  bool Take(std::uint16_t port) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(mu_);
    std::erase_if(handed_, [&](const auto& entry) { return now - entry.second > kBindWindow; });
    return handed_.emplace(port, now).second;
  }

 private:
  static constexpr std::chrono::seconds kBindWindow{5};
  std::mutex mu_;
  std::map<std::uint16_t, std::chrono::steady_clock::time_point> handed_;
};

HandedOutPorts& Handed() {
  static HandedOutPorts& handed = *new HandedOutPorts;  // used by pool tasks until exit
  return handed;
}

// Whether a UDP socket can bind 127.0.0.1:port now.
bool UDPPortFree(std::uint16_t port) {
  ip::udp::socket probe(common::IoRuntime::Shared().Context());
  boost::system::error_code ec;
  probe.open(ip::udp::v4(), ec);
  if (!ec) probe.bind({ip::address_v4::loopback(), port}, ec);
  return !ec;
}

}  // namespace

std::uint16_t portForCacheKey(std::string_view key) {
  const common::Sha256Digest digest = common::Sha256(key);
  const std::uint32_t x = std::uint32_t{digest[0]} << 24 | std::uint32_t{digest[1]} << 16 |
                          std::uint32_t{digest[2]} << 8 | std::uint32_t{digest[3]};
  return static_cast<std::uint16_t>(x % 20000 + 10000);
}

std::uint16_t getConsistentPortForCacheKey(std::string_view key) {
  const std::uint16_t port = portForCacheKey(key);
  Log().Debug().Msgf("Mapped cache key '{}' to consistent port {}", key, port);
  if (!UDPPortFree(port)) {
    Log().Debug().Msgf(
        "Consistent UDP port {} for cache key '{}' is not available, will use random port", port,
        key);
    return 0;
  }
  Log().Debug().Msgf("Consistent UDP port {} for cache key '{}' is available", port, key);
  return port;
}

common::Result<std::uint16_t> getRandomAvailablePort() {
  // The system's free TCP port says nothing of the UDP ports our own servers hold or are about
  // to bind: such a pick is drawn again.
  constexpr int kAttempts = 64;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    ip::tcp::acceptor listener(common::IoRuntime::Shared().Context());
    boost::system::error_code ec;
    listener.open(ip::tcp::v4(), ec);
    if (!ec) listener.bind({ip::address_v4::loopback(), 0}, ec);
    if (!ec) listener.listen(boost::asio::socket_base::max_listen_connections, ec);
    if (ec) return common::Fail(common::Wrap(common::Error(ec.message()), "listen tcp"));
    const ip::tcp::endpoint local = listener.local_endpoint(ec);
    if (ec) return common::Fail(common::Wrap(ErrInvalid, "get tcp addr"));
    listener.close(ec);
    if (!UDPPortFree(local.port()) || !Handed().Take(local.port())) continue;
    Log().Debug().Msgf("Found available port: {}", local.port());
    return local.port();
  }
  return common::Fail(common::Wrapf(ErrInvalid, "no free UDP port in {} attempts", kAttempts));
}

}  // namespace controller
