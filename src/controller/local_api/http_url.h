#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace controller {

// The parts of an http or https URL that a client needs to send one request.
struct HTTPURL {
  bool TLS = false;
  std::string Host;    // without brackets for an IPv6 literal
  std::string Port;    // explicit port, or 80 / 443 by scheme
  std::string Target;  // path and query, "/" when the URL has none
  // The Host header value: the host (bracketed when IPv6) and the port when it is not the
  // scheme's default.
  std::string HostHeader() const;
};

// Parses an absolute http:// or https:// URL. Anything else, user information, an empty
// host or a bad port is an error wrapping ErrInvalid.
common::Result<HTTPURL> ParseHTTPURL(std::string_view url);

}  // namespace controller
