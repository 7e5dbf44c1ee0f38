#pragma once

#include <functional>
#include <memory>

#include "shell/events.h"

namespace shell {

// What a host hands the application at start-up: the event bus of the page and a way to end
// the run (closing the window, or stopping the browser host).
struct Context {
  std::shared_ptr<EventBus> events;
  std::function<void()> quit;
};

}  // namespace shell
