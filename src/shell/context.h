#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "shell/events.h"

namespace shell {

// What a host hands the application at start-up: the event bus of the page, a way to end the
// run (closing the window, or stopping the browser host) and a way to tell the page something
// (empty where no page can listen). emit may be called from any thread, also after the page is
// gone; it never waits for the page.
struct Context {
  std::shared_ptr<EventBus> events;
  std::function<void()> quit;
  using Emit = std::function<void(const std::string& name, const nlohmann::json& data)>;
  Emit emit = nullptr;
};

}  // namespace shell
