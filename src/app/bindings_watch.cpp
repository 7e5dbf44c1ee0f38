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

struct BindingsWatch::State {
  std::mutex mu;
  bool alive = true;
  std::string last;  // the signature of the list last told
};

BindingsWatch::BindingsWatch(std::shared_ptr<controller::RemoteController> controller, Emit emit)
    : state_(std::make_shared<State>()),
      task_(kWatchInterval,
            [controller = std::move(controller), emit = std::move(emit), state = state_] {
              const nlohmann::json bindings = controller->ListActiveBindings();
              std::string signature = BindingsSignature(bindings);
              // Emitting never waits (a host queues the event), so it may happen under the lock
              // that the destructor takes.
              std::lock_guard guard(state->mu);
              if (!state->alive || signature == state->last) return;
              state->last = std::move(signature);
              emit("bindings-changed", bindings);
            }) {}

BindingsWatch::~BindingsWatch() {
  std::lock_guard guard(state_->mu);
  state_->alive = false;
}

}  // namespace app
