#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "controller/local_api/api_component.h"
#include "controller/local_api/pin_connector.h"
#include "lifecyclemanager/lifecycle_manager.h"

namespace controller {

// Decides whether this copy of the program is the primary one. With a PIN while another copy
// serves apiPort, the PIN is handed to that copy and the result is false (not primary).
// Otherwise the API component "API-Server" is created, handed to setAPIComponent, registered
// ("on-fail", 5 restarts, default delay), started directly, and the result is true. Blocks
// for up to the port probe and forwarding limits.
common::Result<bool> InitInstance(
    const std::string& pin, int apiPort, std::weak_ptr<PinConnector> connector,
    lifecyclemanager::LifecycleManager& manager,
    const std::function<void(std::shared_ptr<APIComponent>)>& setAPIComponent);

}  // namespace controller
