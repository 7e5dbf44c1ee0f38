#pragma once

#include <sys/types.h>

#include <boost/asio/ip/udp.hpp>
#include <cstdint>
#include <optional>
#include <unordered_map>

namespace udp_server {

// Admits datagrams from loopback sources only when their socket belongs to this process's user:
// a server on 127.0.0.1 is reachable by every local user, and carries the customer's bus. Each
// source is looked up once and remembered (a bounded number of them), so a known source costs
// one hash lookup. Not thread-safe: one receive loop uses it.
class OwnUserFilter {
 public:
  struct Verdict {
    bool Allowed = true;
    // The first datagram of a source that is refused; Owner is its socket's user, if known.
    bool NewlyRefused = false;
    std::optional<uid_t> Owner;
  };

  Verdict Check(const boost::asio::ip::udp::endpoint& source);

 private:
  static constexpr std::size_t kRemembered = 4096;
  std::unordered_map<std::uint64_t, bool> allowed_;
};

}  // namespace udp_server
