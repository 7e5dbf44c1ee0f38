/*
 * Decides whether a host is this machine: the name localhost in any letter case, or a literal
 * loopback address.
 */
#include "common/loopback_host.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <string>

namespace common {

bool IsLoopbackHost(std::string_view host) {
  constexpr std::string_view kName = "localhost";
  if (host.size() == kName.size() &&
      std::equal(host.begin(), host.end(), kName.begin(),
                 [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + 32 : a) == b; })) {
    return true;
  }
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(std::string(host), ec);
  if (ec) return false;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6())
        .is_loopback();
  }
  return address.is_loopback();
}

}  // namespace common
