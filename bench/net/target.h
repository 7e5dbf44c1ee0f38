#pragma once

// HOST:PORT of an IPv4 peer, as the measuring tools take it on their command lines.

#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace bench {

struct Target {
  std::string Host;
  std::uint16_t Port = 0;
};

common::Result<Target> ParseTarget(std::string_view text);

// The socket address of target; fails unless Host is an IPv4 address.
common::Result<sockaddr_in> SocketAddress(const Target& target);

}  // namespace bench
