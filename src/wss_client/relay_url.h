#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "wss_client/params.h"

namespace wss_client {

// The parts of a ws:// or wss:// URL a dial needs.
struct RelayURL {
  bool Secure = false;
  std::string Host;        // without brackets for IPv6 literals
  std::string Port;        // "80" / "443" when the URL names none
  std::string Target;      // path and query, "/" when empty
  std::string HostHeader;  // host, and ":port" when the URL names a port
};

common::Result<RelayURL> ParseRelayURL(std::string_view url);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The headers of the WebSocket upgrade request; line breaks inside values become blanks.
HeaderList RequestHeaders(const ClientParams& params, const std::string& token,
                          const std::string& client_id);

}  // namespace wss_client
