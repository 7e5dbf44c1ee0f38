#include "controller/relay/relay_scheme.h"

#include "controller/base/log.h"

namespace controller {

std::string FixRelayScheme(const std::string& url) {
  if (url.starts_with("http://")) return "ws://" + url.substr(7);
  if (url.starts_with("https://")) return "wss://" + url.substr(8);
  if (url.starts_with("wss://") || url.starts_with("ws://")) return url;
  Log().Debug().Msgf(
      "Relay API does not start with 'http://' or 'https://', assuming it's a WSS URL: {}", url);
  return "wss://" + url;
}

}  // namespace controller
