/*
 * Echoes each datagram back to its source, unchanged, through the reply function.
 */
#include "udp_server/handler.h"

namespace udp_server {

void DefaultHandler::Handle(const UDPEndpoint&, common::Bytes data, const ReplyFunc& reply) {
  reply(data);
}

}  // namespace udp_server
