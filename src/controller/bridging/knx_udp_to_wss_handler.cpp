/*
 * Forwards datagrams from a local tool to its binding's relay client, each prefixed with the
 * routing header. Both entry points, HandleOnReceive on the receive loop and Handle on a task, end
 * in Forward. Forward first files this handler in the binding's handler table under a key for
 * every endpoint the tool named in its HPAIs, plus the datagram's source, so the home's replies
 * can find it. It then feeds the binding's monitor and sends the origin, server and target
 * endpoints followed by the frame. Host, binding and server are held weakly, and Forward drops the
 * datagram when one of them has expired.
 */
#include "controller/bridging/knx_udp_to_wss_handler.h"

#include <algorithm>
#include <array>

#include "common/byte_list_text.h"
#include "controller/base/binding.h"
#include "controller/base/log.h"
#include "controller/bridging/forwarding.h"
#include "controller/bridging/routing_header.h"
#include "controller/bridging/udp_handler_table.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/wss_client_component.h"
#include "knx_discovery/utils/hpai.h"
#include "knx_discovery/utils/knx_frame.h"
#include "wss_client/client.h"

namespace controller {
namespace {

using udp_server::IPAddress;
using udp_server::UDPEndpoint;

// The endpoint a tool wants answers at: its HPAI, or its source where the HPAI leaves the
// address or port open (a tool behind address translation).
UDPEndpoint AnswerEndpoint(const knx_discovery::utils::HPAI& hpai, const UDPEndpoint& source,
                           bool& replaced) {
  UDPEndpoint endpoint{IPAddress::FromV4(hpai.Address), hpai.Port, {}};
  replaced = endpoint.Address.IsUnspecified() || endpoint.Port == 0;
  return replaced ? source : endpoint;
}

}  // namespace

// The first 4 bytes are needed. Byte 0 must equal the header length, and bytes 2–3 hold the
// service type, high byte first. A shorter datagram never opens a session.
bool KNXUDPtoWSSHandler::OpensSession(common::ByteView data) const {
  return data.size() >= 4 && data[0] == knx_discovery::utils::kHeaderLength &&
         (data[2] << 8 | data[3]) == knx_discovery::utils::service::kConnectRequest;
}

// Returning false leaves the datagram to the Handle path. That happens when host or binding has
// expired, when there is no relay client, or when the client would wait for its write.
bool KNXUDPtoWSSHandler::HandleOnReceive(const UDPEndpoint& source, common::ByteView data,
                                         const udp_server::ReplyFunc&) {
  const auto host = host_.lock();
  const auto binding = binding_.lock();
  if (!host || !binding) return false;
  const auto client = host->BindingRelayClient(*binding);
  if (!client || !client->SendsWithoutWaiting()) return false;
  Forward(source, data);
  return true;
}

// Data is owned here, so the view Forward gets stays valid for the whole call.
void KNXUDPtoWSSHandler::Handle(const UDPEndpoint& source, common::Bytes data,
                                const udp_server::ReplyFunc&) {
  Forward(source, data);
}

void KNXUDPtoWSSHandler::Forward(const UDPEndpoint& source, common::ByteView data) {
  // The routing header holds only IPv4 endpoints, so a datagram from any other source could not be
  // encoded.
  if (!source.Address.To4()) {
    Log().Error().Msgf("KNXUDPtoWSSHandler received datagram from non-IPv4 source {}", source);
    return;
  }
  const auto server = udpServer_.lock();
  const auto binding = binding_.lock();
  if (!server || !binding) {
    Log().Error().Msg("KNXUDPtoWSSHandler has no server or binding; datagram dropped");
    return;
  }
  const UDPEndpoint serverEndpoint = server->Server()->Address();
  const auto targetPtr = server->TargetEndpoint();
  // Without a target, the header's third slot gets a default-constructed endpoint.
  const UDPEndpoint target = targetPtr ? *targetPtr : UDPEndpoint{};
  const std::string name = server->FriendlyName();
  Log().Debug().Msgf("Handler variables - Server: {}, Target: {}, FriendlyName: {}", serverEndpoint,
                     target, name);
  Log().Debug().Msgf(
      "KNXUDPtoWSSHandler.Handle called from origin address: {} (server: {} | {}, target: {}), "
      "message length: {} bytes",
      source, serverEndpoint, name, target, data.size());

  {
    // A parse failure is logged and treated like a message with no HPAIs, so the datagram still
    // goes out with its source as the only answer endpoint.
    auto hpais = knx_discovery::utils::GetHPAIsFromMessage(data);
    if (!hpais) {
      Log().Error().Err(hpais.error()).Msg("Failed to extract HPAIs from message");
      hpais = std::vector<knx_discovery::utils::HPAI>{};
    }
    std::vector<UDPEndpoint> endpoints;
    if (hpais->empty()) {
      endpoints.push_back(source);
      Log().Info().Msgf("No HPAIs found in message, using origin address as sole origin: {}",
                        source);
    }
    // One endpoint per HPAI, in message order. Duplicates are not removed here; equal keys simply
    // land on the same table entry.
    for (std::size_t i = 0; i < hpais->size(); ++i) {
      bool replaced = false;
      endpoints.push_back(AnswerEndpoint((*hpais)[i], source, replaced));
      if (replaced) {
        Log().Info().Msgf(
            "HPAI {} had unspecified address or port, replaced with origin address: {}", i, source);
      }
    }
    // The home answers to the origin the routing header names, the datagram's source, also
    // when the HPAIs name other sockets of the tool.
    if (std::find(endpoints.begin(), endpoints.end(), source) == endpoints.end()) {
      endpoints.push_back(source);
    }
    // Each key pairs this server's address with one endpoint. They are registered together so they
    // share one last-used clock in the table.
    std::vector<std::string> keys;
    keys.reserve(endpoints.size());
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      keys.push_back(GetUDPHandlerKey(serverEndpoint, endpoints[i]));
      Log().Info().Msgf("Registering UDP handler for HPAI {}: {} with key {}", i, endpoints[i],
                        keys.back());
    }
    // Filing happens before the frame is sent, so a reply from the home already finds this
    // handler.
    RegisterUDPHandler(*binding, keys, shared_from_this());
  }
  // The local server's port tells the monitor which interface the frame went through.
  binding->Monitor.Observe(knx_monitor::Direction::ToHome, serverEndpoint.Port, data);
  const std::size_t preview = std::min<std::size_t>(data.size(), 16);
  Log().Debug().Msgf("Message preview: {}", common::ByteListText{data.first(preview)});

  // Already on the datagram's own task or its receive loop, in the tool's order: a second
  // hand-off would cost a thread wake-up per frame and nothing else.
  Log().Debug().Msg("Forwarding UDP message to WSS");
  // The header order is origin, local server, target. Three 6-byte slots make kRoutingHeaderSize,
  // so one reserve holds header and frame together.
  const std::array<UDPEndpoint, 3> endpoints{source, serverEndpoint, target};
  common::Bytes content;
  content.reserve(kRoutingHeaderSize + data.size());
  // A failed append leaves content unchanged, and the datagram is dropped after logging.
  if (auto header = AppendEncodedEndpoints(endpoints, content); !header) {
    Log()
        .Error()
        .Err(header.error())
        .Msgf("Failed to encode routing header for endpoints {}, {}, {}", source, serverEndpoint,
              target);
    return;
  }
  content.insert(content.end(), data.begin(), data.end());
  // The host is locked again because Handle never took it, and HandleOnReceive's lock is not
  // passed down.
  const auto host = host_.lock();
  if (!host) return;
  if (auto sent = ForwardC2SKNX(host->BindingRelayClient(*binding), content); !sent) {
    Log().Error().Err(sent.error()).Msg("Failed to forward UDP to WSS");
  } else if (wss_client::Client::SendOnlyQueues()) {
    Log().Info().Msg("UDP message queued for WSS");
  } else {
    Log().Info().Msg("Successfully forwarded UDP message to WSS");
  }
}

}  // namespace controller
