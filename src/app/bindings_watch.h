#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "common/periodic_task.h"
#include "controller/bindings/remote_controller.h"

namespace app {

// Tells the page "bindings-changed", with the binding list, whenever a binding was added or
// removed or changed its connection state, disconnect reason or expiry, whoever caused it (the
// page, a PIN handed over by a second copy, the relay). A connection state lives in the relay
// client, so the list is compared every half second rather than hooked at each change.
class BindingsWatch {
 public:
  using Emit = std::function<void(const std::string& name, const nlohmann::json& data)>;

  BindingsWatch(std::shared_ptr<controller::RemoteController> controller, Emit emit);
  // Once it returns, no event is emitted any more, also not by a comparison still running.
  ~BindingsWatch();
  BindingsWatch(const BindingsWatch&) = delete;
  BindingsWatch& operator=(const BindingsWatch&) = delete;

  struct State;

 private:
  std::shared_ptr<State> state_;
  common::PeriodicTask task_;
};

// What the page shows of each binding's state, one text per list, to tell a change.
std::string BindingsSignature(const nlohmann::json& bindings);

}  // namespace app
