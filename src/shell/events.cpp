/*
 * Keeps named handlers in a map under a mutex, with ids counting up from 1. Emit copies the
 * matching handler pointers under the lock and calls them after releasing it, in id order. The
 * shared pointers keep each handler alive, so one unsubscribed during that loop still runs once.
 */
#include "shell/events.h"

#include <exception>
#include <vector>

#include "glog/std_logger.h"

namespace shell {

EventBus::SubscriptionID EventBus::Subscribe(std::string name, Handler handler) {
  std::lock_guard guard(mu_);
  const SubscriptionID id = next_++;
  subscriptions_.emplace(
      id, Subscription{std::move(name), std::make_shared<const Handler>(std::move(handler))});
  return id;
}

void EventBus::Unsubscribe(SubscriptionID id) {
  std::lock_guard guard(mu_);
  subscriptions_.erase(id);
}

void EventBus::Emit(const std::string& name, const nlohmann::json& data) const {
  std::vector<std::shared_ptr<const Handler>> matching;
  {
    std::lock_guard guard(mu_);
    for (const auto& [id, subscription] : subscriptions_) {
      if (subscription.name == name) matching.push_back(subscription.handler);
    }
  }
  for (const auto& handler : matching) {
    try {
      (*handler)(data);
    } catch (const std::exception& e) {
      glog::stdlog::Printf("PANIC RECOVERED in event handler of {}: {}", name, e.what());
    } catch (...) {
      glog::stdlog::Printf("PANIC RECOVERED in event handler of {}", name);
    }
  }
}

}  // namespace shell
