#pragma once

#include <cstddef>

#include "common/error.h"
#include "common/text.h"
#include "udp_server/endpoint.h"

namespace knx_discovery::discovery {

// Sends data as one datagram to destination from a new socket on an ephemeral port of from
// (any address when empty), closed again before returning. Gives the number of bytes sent; a
// short send is an error whose text carries both counts.
common::Result<std::size_t> SendResponse(common::ByteView data,
                                         const udp_server::UDPEndpoint& destination,
                                         const udp_server::IPAddress& from = {});

}  // namespace knx_discovery::discovery
