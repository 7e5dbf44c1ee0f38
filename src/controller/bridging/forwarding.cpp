#include "controller/bridging/forwarding.h"

#include <algorithm>

#include "controller/base/binding.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bridging/connect_response_fix.h"
#include "controller/bridging/knx_udp_to_wss_handler.h"
#include "controller/bridging/routing_header.h"
#include "controller/bridging/udp_handler_table.h"
#include "controller/bridging/udp_server_component.h"
#include "controller/relay/wss_client_component.h"
#include "knx_discovery/utils/hpai.h"
#include "wss_client/client.h"

namespace controller {
namespace {

// These are the offsets of the six bytes ApplyConnectResponseFix takes from the rewritten frame:
// from 10 up to, but not including, 16.
constexpr std::size_t kDataEndpointStart = 10;
constexpr std::size_t kDataEndpointEnd = 16;

// Logs the length difference and gives the frame to send for kind.
common::Bytes CheckRewrittenLength(const std::string& kind, common::ByteView payload,
                                   common::Bytes frame) {
  Log().Debug().Msgf("Rewritten payload length differs: original {}, rewritten {}", payload.size(),
                     frame.size());
  // Only a CONNECT_RESPONSE is brought back to the received length; any other kind is sent as
  // rewritten, at its new length.
  if (kind == "CONNECT_RESPONSE") {
    Log().Debug().Msgf("Payload type is {}, applying ConnRes length fix.", kind);
    return ApplyConnectResponseFix(payload, frame);
  }
  Log().Warn().Msgf("Payload type is {}, but length changed after HPAI rewrite.", kind);
  return frame;
}

}  // namespace

common::Bytes ApplyConnectResponseFix(common::ByteView received, common::ByteView rewritten) {
  // The result has the received frame's length and bytes, with offsets 10 to 15 taken from the
  // rewritten frame. For example, a received 20 bytes and a rewritten 26 give 20 bytes. If either
  // input is shorter than 16 bytes, the received copy comes back unchanged.
  common::Bytes out(received.begin(), received.end());
  if (received.size() < kDataEndpointEnd || rewritten.size() < kDataEndpointEnd) return out;
  std::copy(rewritten.begin() + kDataEndpointStart, rewritten.begin() + kDataEndpointEnd,
            out.begin() + kDataEndpointStart);
  return out;
}

common::Status ForwardC2SKNX(const std::shared_ptr<WSSClientComponent>& client,
                             const common::Bytes& content) {
  Log().Debug().Msgf("ForwardC2SKNX called with payload length: {}", content.size());
  // A binding without a relay client fails with ErrDisconnected before any send is tried.
  if (!client) {
    Log().Error().Msg("Failed to send UDP message via WSS");
    return common::Fail(common::Wrap(
        ErrDisconnected, "failed to send UDP message via WSS: binding has no relay client"));
  }
  if (auto sent = client->SendUDPMessage(content); !sent) {
    Log().Error().Err(sent.error()).Msg("Failed to send UDP message via WSS");
    return common::Fail(common::Wrap(sent.error(), "failed to send UDP message via WSS"));
  }
  // When the client only queues, success means the frame is queued rather than written, and the
  // log line says which.
  Log().Debug().Msg(wss_client::Client::SendOnlyQueues()
                        ? "UDP message queued on the relay connection"
                        : "SUCCESS: UDP message sent successfully via WSS");
  return {};
}

common::Status ForwardS2CKNX(const BindingPtr& binding, const common::Bytes& content) {
  Log().Debug().Msgf("ForwardS2CKNX called with bindingID: {}, message length: {}", binding->ID,
                     content.size());
  if (content.size() < kRoutingHeaderSize) {
    return common::Fail(common::Wrap(ErrInvalid, "message too short to contain required header"));
  }
  const common::ByteView all(content);
  // Only the first kRoutingHeaderSize bytes are decoded; the rest is the KNX frame. Of the three
  // endpoints, origin and server pick the handler and the destination, while the third is only
  // logged.
  auto endpoints = SplitDecodeEndpoints(all.first(kRoutingHeaderSize));
  if (!endpoints) {
    return common::Fail(common::Wrap(endpoints.error(), "decode endpoints from header"));
  }
  if (endpoints->size() != 3) {
    return common::Fail(
        common::Wrapf(ErrInvalid, "expected 3 endpoints in header, got {}", endpoints->size()));
  }
  const udp_server::UDPEndpoint& origin = (*endpoints)[0];
  const udp_server::UDPEndpoint& server = (*endpoints)[1];
  Log().Debug().Msgf("Decoded endpoints - Origin: {}, Server: {}, Target: {}", origin, server,
                     (*endpoints)[2]);

  const common::ByteView payload = all.subspan(kRoutingHeaderSize);
  // The frame is observed before the handler lookup, so the monitor sees it even when no handler
  // is found and forwarding fails.
  binding->Monitor.Observe(knx_monitor::Direction::FromHome, server.Port, payload);

  // The key is built from server, then origin, so a lookup matches only keys built in that same
  // order.
  const std::string key = GetUDPHandlerKey(server, origin);
  const auto handler = FindUDPHandler(*binding, key);
  if (!handler) return common::Fail(common::Wrapf(ErrNotFound, "UDP handler for key {}", key));

  if (payload.size() >= 4 && payload[2] == 0x04 && payload[3] == 0x20) {
    Log().Debug().Msg("Detected TunnelReq message.");
  }
  std::string kind;
  if (auto type = knx_discovery::utils::GetMessageTypeString(payload); !type) {
    Log().Warn().Msgf("Failed to determine payload type for HPAI rewriting: {}", type.error());
  } else {
    kind = *type;
    Log().Debug().Msgf("Detected payload type for HPAI rewriting: {}", kind);
  }
  // A failed type lookup leaves kind empty and the frame still goes on; only a SEARCH_RESPONSE is
  // refused here.
  if (kind == "SEARCH_RESPONSE") {
    Log().Error().Msgf("Unexpected payload type {} received for HPAI rewriting, aborting", kind);
    return common::Fail(
        common::Wrapf(ErrInvalid, "payload type {} received for HPAI rewriting", kind));
  }

  knx_discovery::utils::HPAI rewrite;
  rewrite.HostProtocol = knx_discovery::utils::kIPv4UDP;
  rewrite.Address = {127, 0, 0, 1};
  rewrite.Port = server.Port;
  common::Bytes frame;
  if (auto rewritten = knx_discovery::utils::ParseAndRewriteHpai(payload, rewrite); !rewritten) {
    Log().Warn().Msgf("Failed to rewrite HPAI, sending original payload: {}", rewritten.error());
    // A frame whose HPAI cannot be rewritten is sent unchanged rather than dropped.
    frame.assign(payload.begin(), payload.end());
  } else {
    frame = std::move(*rewritten);
  }
  if (frame.size() != payload.size()) frame = CheckRewrittenLength(kind, payload, std::move(frame));
  // Frames with bytes 2–3 equal to 0x02, 0x06 and byte 4 zero pass through CheckRewrittenLength
  // even at equal length. For a CONNECT_RESPONSE this copies bytes 10 to 15 from the rewritten
  // frame into the received one.
  if (payload.size() >= 5 && payload[2] == 0x02 && payload[3] == 0x06 && payload[4] == 0) {
    frame = CheckRewrittenLength(kind, payload, std::move(frame));
  }

  const auto component = handler->UDPServer();
  if (!component) {
    return common::Fail(common::Wrap(ErrInvalid, "UDP server reference is nil in handler"));
  }
  Log().Debug().Msgf(
      "Forwarding rewritten payload of length {} to origin {} via UDP server {} ({})", frame.size(),
      origin, component->FriendlyName(), component->Server()->Address());
  if (auto sent = component->SendTo(origin, frame); !sent) {
    Log().Error().Err(sent.error()).Msgf("Failed to send UDP message to {}", origin);
    return common::Fail(common::Wrap(sent.error(), "send UDP message"));
  }
  Log().Info().Msgf("Successfully forwarded KNX message from WSS to UDP origin {}", origin);
  return {};
}

}  // namespace controller
