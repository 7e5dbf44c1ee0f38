/*
 * Either hands a PIN to a copy of the program already on the API port, or makes this copy the one
 * serving it by creating, registering and starting the API component.
 */
#include "controller/local_api/instance.h"

#include "controller/base/log.h"
#include "controller/local_api/pin_exchange.h"

namespace controller {

common::Result<bool> InitInstance(
    const std::string& pin, int apiPort, std::weak_ptr<PinConnector> connector,
    lifecyclemanager::LifecycleManager& manager,
    const std::function<void(std::shared_ptr<APIComponent>)>& setAPIComponent) {
  // Without a PIN the port is never probed and this copy always tries to serve it.
  if (!pin.empty() && IsPortInUse(apiPort)) {
    Log().Warn().Msgf("Port {} is already in use, assuming another instance is running", apiPort);
    if (auto forwarded = ForwardPIN(pin, apiPort); !forwarded) {
      return common::Fail(common::Wrap(forwarded.error(), "forward PIN"));
    }
    Log().Debug().Msg("Successfully forwarded PIN to existing instance");
    return false;
  }

  auto component = NewAPIComponent(apiPort, std::move(connector), kAPIComponentName);
  setAPIComponent(component);
  manager.RegisterComponent(lifecyclemanager::ComponentConfig{
      component, lifecyclemanager::kRestartOnFail, 5, std::chrono::nanoseconds(0)});
  // The component is registered before this first start, so the manager holds it even when the
  // start fails and the error is returned.
  if (auto started = component->Start(); !started) {
    return common::Fail(common::Wrap(started.error(), "start API component"));
  }
  Log().Debug().Msgf("API component started on port {}", component->Port());
  return true;
}

}  // namespace controller
