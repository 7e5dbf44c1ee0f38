#pragma once

#include <functional>

#include "common/text.h"
#include "udp_server/endpoint.h"

namespace udp_server {

// Sends bytes back to a datagram's source from the server's socket; does nothing once the
// server has stopped.
using ReplyFunc = std::function<void(common::ByteView)>;

// Receives every datagram of a server, each on a task of its own, possibly several at once,
// unless the handler asks for them in order.
class Handler {
 public:
  virtual ~Handler() = default;
  // data is the handler's own copy of the datagram.
  virtual void Handle(const UDPEndpoint& source, common::Bytes data, const ReplyFunc& reply) = 0;
  // True when the datagrams must reach Handle one at a time, in the order they arrived: the
  // server then runs their tasks in sequence.
  virtual bool InOrder() const { return false; }
  // Called on the server's receive loop, while no earlier datagram waits for Handle or runs in
  // it. A handler that can deal with the datagram there without blocking does so and returns
  // true, which saves two thread wake-ups per datagram; false sends it to Handle on a task.
  // True for a datagram that opens a session (a connect request): its source's owner is then
  // looked up again, whatever the server knew of it. Called on the receive loop.
  virtual bool OpensSession(common::ByteView /*data*/) const { return false; }
  virtual bool HandleOnReceive(const UDPEndpoint& /*source*/, common::ByteView /*data*/,
                               const ReplyFunc& /*reply*/) {
    return false;
  }
};

// Echoes every datagram to its sender.
class DefaultHandler final : public Handler {
 public:
  void Handle(const UDPEndpoint& source, common::Bytes data, const ReplyFunc& reply) override;
};

}  // namespace udp_server
