#pragma once

#include <memory>
#include <string>

#include "didarazurodevavovidarivozi/wss_client_component.h"

namespace didarazurodevavovidarivozi {

class RemoteController;

// Acts on one binding's relay frames: tunnel traffic goes straight to the tool, discovery and
// a disconnect to tasks of their own (a disconnect ends the binding), notify events are logged.
class DefaultWSSMessageHandler final : public WSSMessageHandler {
 public:
  DefaultWSSMessageHandler(std::weak_ptr<RemoteController> controller, std::string bindingID)
      : controller_(std::move(controller)), bindingID_(std::move(bindingID)) {}

  void OnMessage(common::ByteView raw) override;
  void OnTypedMessage(const wss_client::TypedMessage& message) override;

 private:
  void forwardToTool(const common::Bytes& content) const;
  void handleDiscovery(common::Bytes content);
  void handleNotify(const common::Bytes& content) const;

  std::weak_ptr<RemoteController> controller_;
  std::string bindingID_;
};

}  // namespace didarazurodevavovidarivozi
