#include "app/bindings_watch.h"

#include <chrono>
#include <mutex>

namespace app {
namespace {

constexpr auto kWatchInterval = std::chrono::milliseconds(500);

}  // namespace

std::string BindingsSignature(const nlohmann::json& bindings) {
  std::string signature;
  for (const auto& binding : bindings) {
    for (const char* key : {"id", "connection_state", "disconnect_reason", "is_expired"}) {
      if (const auto it = binding.find(key); it != binding.end()) signature += it->dump();
      signature += '\x1f';
    }
    signature += '\x1e';
  }
  return signature;
}

BindingsWatch::BindingsWatch(
    std::shared_ptr<didarazurodevavovidarivozi::RemoteController> controller, Emit emit)
    : task_(kWatchInterval, [controller = std::move(controller), emit = std::move(emit),
                             last = std::make_shared<std::pair<std::mutex, std::string>>()] {
        const nlohmann::json bindings = controller->ListActiveBindings();
        std::string signature = BindingsSignature(bindings);
        {
          std::lock_guard guard(last->first);
          if (signature == last->second) return;
          last->second = std::move(signature);
        }
        emit("bindings-changed", bindings);
      }) {}

}  // namespace app
