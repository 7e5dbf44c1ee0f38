/*
 * Checks EventBus delivery. Subscribers get emitted data only for their own name, in the order
 * they subscribed, and stop after Unsubscribe. A throwing handler neither escapes Emit nor blocks
 * later handlers, and a handler may remove itself during delivery.
 */
#include "shell/events.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

namespace shell {
namespace {

TEST(EventBusTest, DeliversToSubscribersOfTheNameUntilUnsubscribed) {
  EventBus bus;
  std::vector<std::string> seen;
  const auto a =
      bus.Subscribe("browser-log", [&](const auto& data) { seen.push_back("a" + data.dump()); });
  bus.Subscribe("other", [&](const auto& data) { seen.push_back("o" + data.dump()); });
  bus.Subscribe("browser-log", [&](const auto& data) { seen.push_back("b" + data.dump()); });
  bus.Emit("browser-log", 1);
  bus.Unsubscribe(a);
  bus.Emit("browser-log", 2);
  bus.Emit("nobody", 3);
  // dump turns 1 into "1", so "a1" means handler a saw the first emit. Handler a is gone by the
  // second emit, and nothing listens to "nobody".
  EXPECT_EQ(seen, (std::vector<std::string>{"a1", "b1", "b2"}));
}

TEST(EventBusTest, ThrowingHandlerDoesNotStopTheOthers) {
  EventBus bus;
  int delivered = 0;
  bus.Subscribe("e", [](const auto&) { throw std::runtime_error("bad handler"); });
  bus.Subscribe("e", [&](const auto&) { ++delivered; });
  EXPECT_NO_THROW(bus.Emit("e", nullptr));
  EXPECT_EQ(delivered, 1);
}

TEST(EventBusTest, HandlerMayUnsubscribeItself) {
  EventBus bus;
  int calls = 0;
  EventBus::SubscriptionID id = 0;
  // id is captured by reference and assigned before the first Emit, so the handler removes its own
  // subscription.
  id = bus.Subscribe("e", [&](const auto&) {
    ++calls;
    bus.Unsubscribe(id);
  });
  bus.Emit("e", nullptr);
  bus.Emit("e", nullptr);
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace shell
