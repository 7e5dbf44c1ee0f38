#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "udp_server/endpoint.h"

namespace switchboard_sim {

// The simulator's settings, as the command line gives them.
struct Options {
  udp_server::UDPEndpoint Listen;            // 127.x.x.x or ::1; port 0 lets the system choose
  std::string PIN;                           // empty: a random six-digit PIN
  std::vector<udp_server::UDPEndpoint> KNX;  // KNX IP interfaces of the home
  std::string SearchInterface;               // also search by multicast out of this interface
  double IntervalSeconds = 10;               // between search rounds
  std::string KeyFile;                       // HS256 key; empty: a random key per run
  double TokenLifetimeSeconds = 28800;       // negative: tokens that are expired when issued
  std::string DeviceVersion = "1.2";
  std::int64_t DeviceProtocolVersion = 1;
  std::string Country = "DE";
  int InterfacesPerSession = 0;  // made-up copies of every real interface, for load tests
  std::string RelayName = "sim-relay";
  std::string RelayHost;  // the relay's host in tokens; empty: the listen address
  bool TLS = false;       // a self-signed certificate for 127.0.0.1
  std::string CertFile;   // PEM certificate chain, with CertKeyFile
  std::string CertKeyFile;
  std::string ReadyFile;  // receives the base URL once listening
  bool ShowHelp = false;
};

// Parses the arguments after the program name ("--name value" or "--name=value").
common::Result<Options> ParseCommandLine(std::span<const std::string_view> args);

std::string HelpText(std::string_view program);

// "A.B.C.D:PORT" with an IPv4 literal (no name is ever resolved).
common::Result<udp_server::UDPEndpoint> ParseIPv4Endpoint(std::string_view text);

// "127.x.x.x:PORT" or "[::1]:PORT".
common::Result<udp_server::UDPEndpoint> ParseLoopbackEndpoint(std::string_view text);

}  // namespace switchboard_sim
