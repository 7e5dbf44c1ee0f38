/*
 * Decodes one raw frame and hands it to a MessageHandler's callbacks in a fixed order.
 */
#include "wss_client/message_handler.h"

namespace wss_client {

void ProcessMessage(MessageHandler& handler, common::ByteView raw) {
  handler.OnMessage(raw);
  auto message = NewTypedMessage(raw);
  if (!message) {
    // Decode errors get context added here; metadata parse errors below are passed on unchanged.
    handler.OnError(common::Wrap(message.error(), "received invalid message format"));
    return;
  }
  handler.OnTypedMessage(*message);
  if (!message->IsMetadata()) return;
  auto metadata = message->ParseMetadata();
  if (metadata) {
    handler.OnMetadata(*metadata);
  } else {
    handler.OnError(metadata.error());
  }
}

}  // namespace wss_client
