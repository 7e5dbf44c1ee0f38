/*
 * Formats an owner for logs: the reason for an unknown owner gets the prefix "unknown: ", and a
 * known user prints as Who alone.
 */
#include "platform/socket_owner.h"

namespace platform {

std::string Describe(const SocketOwner& owner) {
  return owner.Kind == Ownership::kUnknown ? "unknown: " + owner.Who : owner.Who;
}

}  // namespace platform
