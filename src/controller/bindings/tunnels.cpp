/*
 * Implements the controller side of relaying for bindings: handing out a binding's relay client,
 * passing server-to-client KNX content on to the free forwarding function, and sending a datagram
 * received by a local UDP server to the binding's relay client. ForwardUDPtoWSS looks the binding
 * up under the shared lock and then works on its own reference outside the lock. It rejects
 * unknown and expired bindings before it asks for a client.
 */
#include <mutex>
#include <shared_mutex>

#include "common/time_text.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/bindings/remote_controller.h"
#include "controller/bridging/forwarding.h"
#include "controller/relay/wss_client_component.h"

namespace controller {

std::shared_ptr<WSSClientComponent> RemoteController::BindingRelayClient(
    const UDPtoWSSBinding& binding) const {
  // The shared_ptr is copied while mu_ is held in shared mode, so the caller gets its own
  // reference to the client as it is at this moment.
  std::shared_lock lock(mu_);
  return binding.WSSClient;
}

common::Status RemoteController::ForwardS2CKNX(const BindingPtr& binding,
                                               const common::Bytes& content) {
  return controller::ForwardS2CKNX(binding, content);
}

common::Status RemoteController::ForwardUDPtoWSS(const std::string& bindingID,
                                                 const common::Bytes& data,
                                                 const udp_server::UDPEndpoint& source) {
  BindingPtr binding;
  {
    std::shared_lock lock(mu_);
    const auto it = bindings_.find(bindingID);
    if (it != bindings_.end()) binding = it->second;
  }
  if (!binding) {
    return common::Fail(common::Wrapf(ErrNotFound, "binding with ID {} not found", bindingID));
  }
  // The expiration is read once, so the log line and the returned error show the same time.
  const common::Time expiration = binding->Claims.Expiration;
  if (IsExpired(binding->Claims)) {
    const std::string at = common::FormatRFC3339(expiration);
    Log().Warn().Msgf("binding {} has expired at {}, message not forwarded", bindingID, at);
    return common::Fail(common::Wrapf(ErrExpired, "binding with ID {} at {}", bindingID, at));
  }
  auto client = getWSSClientForBinding(bindingID);
  if (!client) {
    Log()
        .Warn()
        .Err(client.error())
        .Msgf("Warning: failed to get WSS client for binding {}", bindingID);
    return common::Fail(common::Wrap(client.error(), "get WSS client"));
  }
  // A lookup that succeeds can still yield a null client; the datagram is then dropped and the
  // call reports success.
  if (!*client) return {};
  Log().Debug().Msgf("Forwarding {} bytes from UDP to WSS for binding {} from {}", data.size(),
                     bindingID, source);
  return (*client)->SendMessageWithAddr(data, source.String());
}

}  // namespace controller
