#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

namespace shell {

// Events from the page to the program ("browser-log"). Handlers run on the thread that emits,
// outside the bus's lock, so a handler may subscribe or unsubscribe; a handler that throws is
// logged and the others still run.
class EventBus {
 public:
  using Handler = std::function<void(const nlohmann::json& data)>;
  using SubscriptionID = std::uint64_t;

  SubscriptionID Subscribe(std::string name, Handler handler);
  void Unsubscribe(SubscriptionID id);
  void Emit(const std::string& name, const nlohmann::json& data) const;

 private:
  struct Subscription {
    std::string name;
    std::shared_ptr<const Handler> handler;
  };
  mutable std::mutex mu_;
  SubscriptionID next_ = 1;
  std::map<SubscriptionID, Subscription> subscriptions_;
};

}  // namespace shell
