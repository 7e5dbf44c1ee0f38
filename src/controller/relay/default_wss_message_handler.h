#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>

#include "controller/relay/relay_frame_sink.h"
#include "controller/relay/wss_client_component.h"

namespace controller {

// Acts on one binding's relay frames: tunnel traffic goes straight to the tool, discovery and
// a disconnect to tasks of their own (a disconnect ends the binding), notify events are logged.
class DefaultWSSMessageHandler final : public WSSMessageHandler {
 public:
  DefaultWSSMessageHandler(std::weak_ptr<RelayFrameSink> sink, std::string bindingID)
      : sink_(std::move(sink)), bindingID_(std::move(bindingID)) {}

  void OnMessage(common::ByteView raw) override;
  void OnTypedMessage(const wss_client::TypedMessage& message) override;

  // Discovery items of the binding that may wait for the control pool at once; a relay that sends
  // faster has the items beyond dropped (a home repeats its reports), so that it cannot fill
  // the pool's queue without end.
  static constexpr std::size_t kMaxWaitingDiscoveryItems = 64;

 private:
  void forwardToTool(const common::Bytes& content) const;
  void handleDiscovery(common::Bytes content);
  void handleNotify(const common::Bytes& content) const;

  std::weak_ptr<RelayFrameSink> sink_;
  std::string bindingID_;
  // Shared with the tasks, which may end after the handler.
  std::shared_ptr<std::atomic<std::size_t>> waitingDiscoveryItems_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  // Set from the first dropped item of a flood until an item is taken again: one line a flood.
  std::atomic<bool> droppingDiscoveryItems_ = false;
  // Set while a terminal disconnect of the binding waits or runs: one ends the binding, and a
  // relay that repeats it must not queue a pool task and an exclusive lock per frame.
  std::shared_ptr<std::atomic<bool>> terminalDisconnectPending_ =
      std::make_shared<std::atomic<bool>>(false);
};

}  // namespace controller
