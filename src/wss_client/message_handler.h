#pragma once

#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "wss_client/typed_message.h"

namespace wss_client {

// Receives what a relay client reads, its connection states and its errors. Frame deliveries
// run on the client's read loop, so an implementation that blocks holds up reading.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void OnConnectionStateChanged(std::string_view state) = 0;
  virtual void OnError(const common::Error& err) = 0;
  // The raw frame, safety bytes included.
  virtual void OnMessage(common::ByteView raw) = 0;
  virtual void OnMetadata(const Metadata& metadata) = 0;
  virtual void OnTypedMessage(const TypedMessage& message) = 0;
};

// Hands one raw frame to handler: OnMessage always, then OnTypedMessage when it decodes (else
// OnError), then OnMetadata or OnError for a metadata frame.
void ProcessMessage(MessageHandler& handler, common::ByteView raw);

}  // namespace wss_client
