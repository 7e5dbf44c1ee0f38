#pragma once

// Inputs shared by the micro benchmarks: frames captured from knxd and the endpoints of a
// typical tunnel.

#include <map>
#include <string>

#include "common/text.h"
#include "fixtures/knx/knx_fixtures.h"
#include "udp_server/endpoint.h"

namespace bench {

inline const udp_server::UDPEndpoint kTool{udp_server::IPAddress::V4(127, 0, 0, 1), 50123, {}};
inline const udp_server::UDPEndpoint kServer{udp_server::IPAddress::V4(127, 0, 0, 1), 23456, {}};
inline const udp_server::UDPEndpoint kInterface{
    udp_server::IPAddress::V4(192, 168, 1, 50), 3671, {}};

inline const common::Bytes& Fixture(const char* name) {
  // Benchmarks run on one thread at a time; each fixture is read once.
  static std::map<std::string, common::Bytes> loaded;
  auto [it, fresh] = loaded.try_emplace(name);
  if (fresh) it->second = knx_fixtures::Load(name);
  return it->second;
}

}  // namespace bench
