#pragma once

// Conversions between UDPEndpoint and Asio's endpoint, for the sources that do socket I/O.

#include <boost/asio/ip/udp.hpp>

#include "udp_server/endpoint.h"

namespace udp_server {

// An address with an IPv4 form becomes an IPv4 endpoint; an empty one the IPv4 any-address.
boost::asio::ip::udp::endpoint ToAsio(const UDPEndpoint& endpoint);

UDPEndpoint FromAsio(const boost::asio::ip::udp::endpoint& endpoint);

}  // namespace udp_server
