/*
 * Maps a decoded Body back to its numeric service type and gives service types readable names.
 * ServiceTypeOf dispatches on the variant: typed bodies report their static kServiceType, and
 * OtherService reports the type it was decoded with. ServiceName also knows codes that have no
 * constant in the service namespace, such as extended search, routing, remote diagnostics and
 * secure services. Any other code is formatted as hex text.
 */
#include "knx_discovery/utils/knx_frame.h"

#include <fmt/format.h>

#include <variant>

namespace knx_discovery::utils {

std::uint16_t ServiceTypeOf(const Body& body) {
  return std::visit(
      []<typename T>(const T& b) -> std::uint16_t {
        if constexpr (std::is_same_v<T, OtherService>) {
          return b.ServiceType;
        } else {
          return T::kServiceType;
        }
      },
      body);
}

// The switch must be extended together with knx_frame.h's service constants so that each typed
// body gets a proper name.
std::string ServiceName(std::uint16_t service_type) {
  switch (service_type) {
    case 0x0201:
      return "SEARCH_REQUEST";
    case 0x0202:
      return "SEARCH_RESPONSE";
    case 0x0203:
      return "DESCRIPTION_REQUEST";
    case 0x0204:
      return "DESCRIPTION_RESPONSE";
    case 0x0205:
      return "CONNECT_REQUEST";
    case 0x0206:
      return "CONNECT_RESPONSE";
    case 0x0207:
      return "CONNECTIONSTATE_REQUEST";
    case 0x0208:
      return "CONNECTIONSTATE_RESPONSE";
    case 0x0209:
      return "DISCONNECT_REQUEST";
    case 0x020A:
      return "DISCONNECT_RESPONSE";
    case 0x020B:
      return "SEARCH_REQUEST_EXTENDED";
    case 0x020C:
      return "SEARCH_RESPONSE_EXTENDED";
    case 0x0310:
      return "DEVICE_CONFIGURATION_REQUEST";
    case 0x0311:
      return "DEVICE_CONFIGURATION_ACK";
    case 0x0420:
      return "TUNNELLING_REQUEST";
    case 0x0421:
      return "TUNNELLING_ACK";
    case 0x0422:
      return "TUNNELLING_FEATURE_GET";
    case 0x0423:
      return "TUNNELLING_FEATURE_RESPONSE";
    case 0x0424:
      return "TUNNELLING_FEATURE_SET";
    case 0x0425:
      return "TUNNELLING_FEATURE_INFO";
    case 0x0530:
      return "ROUTING_INDICATION";
    case 0x0531:
      return "ROUTING_LOST_MESSAGE";
    case 0x0532:
      return "ROUTING_BUSY";
    case 0x0533:
      return "ROUTING_SYSTEM_BROADCAST";
    case 0x0740:
      return "REMOTE_DIAGNOSTIC_REQUEST";
    case 0x0741:
      return "REMOTE_DIAGNOSTIC_RESPONSE";
    case 0x0742:
      return "REMOTE_BASIC_CONFIGURATION_REQUEST";
    case 0x0743:
      return "REMOTE_RESET_REQUEST";
    case 0x0950:
      return "SECURE_WRAPPER";
    case 0x0951:
      return "SECURE_SESSION_REQUEST";
    case 0x0952:
      return "SECURE_SESSION_RESPONSE";
    case 0x0953:
      return "SECURE_SESSION_AUTHENTICATE";
    case 0x0954:
      return "SECURE_SESSION_STATUS";
    case 0x0955:
      return "SECURE_TIMER_NOTIFY";
    default:
      // {:04x} pads to four lowercase hex digits after the literal 0x: 0x0abc reads
      // UNKNOWN_SERVICE_0x0abc and 0x0001 reads UNKNOWN_SERVICE_0x0001.
      return fmt::format("UNKNOWN_SERVICE_0x{:04x}", service_type);
  }
}

}  // namespace knx_discovery::utils
