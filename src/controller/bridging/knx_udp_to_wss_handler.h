#pragma once

#include <memory>

#include "controller/bridging/bridging_host.h"
#include "udp_server/handler.h"

namespace controller {

class UDPServerComponent;

// Carries the datagrams of one local UDP server to its binding's relay connection, and files
// itself under every endpoint the tool asked to be answered at.
class KNXUDPtoWSSHandler final : public udp_server::Handler,
                                 public std::enable_shared_from_this<KNXUDPtoWSSHandler> {
 public:
  KNXUDPtoWSSHandler(std::weak_ptr<BridgingHost> host, std::weak_ptr<UDPtoWSSBinding> binding)
      : host_(std::move(host)), binding_(std::move(binding)) {}

  // Set once, before the server starts. Held weakly: the server owns this handler, and the
  // discovery cache and lifecycle manager own the server.
  void SetUDPServer(const std::shared_ptr<UDPServerComponent>& server) { udpServer_ = server; }
  std::shared_ptr<UDPServerComponent> UDPServer() const { return udpServer_.lock(); }

  void Handle(const udp_server::UDPEndpoint& source, common::Bytes data,
              const udp_server::ReplyFunc& reply) override;
  // A tunnel's frames carry sequence counters: one that overtakes another is dropped by the
  // interface, so they reach the relay in the order the tool sent them.
  bool InOrder() const override { return true; }
  // A tunnel or device-management connection is handed out only to a socket of this user as it
  // stands now, not as it was known a moment ago.
  bool OpensSession(common::ByteView data) const override;
  // Forwards at once while the relay client only queues the frame; a frame that would wait for
  // its write (or a reconnect) goes to a task.
  bool HandleOnReceive(const udp_server::UDPEndpoint& source, common::ByteView data,
                       const udp_server::ReplyFunc& reply) override;

 private:
  // The one way of a datagram, from either entry: on the receive loop it is not even copied.
  void Forward(const udp_server::UDPEndpoint& source, common::ByteView data);

  std::weak_ptr<BridgingHost> host_;
  std::weak_ptr<UDPtoWSSBinding> binding_;
  std::weak_ptr<UDPServerComponent> udpServer_;
};

}  // namespace controller
