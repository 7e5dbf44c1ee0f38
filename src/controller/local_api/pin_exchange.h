#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace controller {

inline constexpr std::chrono::seconds kTokenRequestTimeout{10};
inline constexpr std::chrono::seconds kForwardPINTimeout{1};
inline constexpr std::chrono::milliseconds kPortProbeTimeout{500};

struct TokenExchangeOptions {
  // Limit for each endpoint's whole request.
  std::chrono::nanoseconds Timeout = kTokenRequestTimeout;
  // PEM certificates trusted in addition to the system's roots.
  std::string ExtraCAPEM;
};

// Posts {"PIN": pin} to each token-server endpoint in order and returns the first non-empty
// token. When every endpoint fails, the last endpoint's error wrapped with "all token server
// endpoints failed". The PIN is never logged. Blocks; call it from a task, not an I/O thread.
common::Result<std::string> ExchangePinForToken(const std::vector<std::string>& endpoints,
                                                const std::string& pin,
                                                const TokenExchangeOptions& options = {});

// Hands a PIN to the copy of the program that serves the local API on port; never to a program
// of another user.
common::Status ForwardPIN(const std::string& pin, int port,
                          std::chrono::nanoseconds timeout = kForwardPINTimeout);

// True when something accepts TCP connections on 127.0.0.1:port within the limit.
bool IsPortInUse(int port, std::chrono::nanoseconds timeout = kPortProbeTimeout);

}  // namespace controller
