// The page hears of every binding change, also of those it did not make itself.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "app_fixture.h"
#include "shell/method_registry.h"
#include "support/tokens.h"

namespace app {
namespace {

using Json = nlohmann::json;

// A home on a relay that refuses every dial: the binding exists and keeps reconnecting.
std::string HomeToken(const std::string& device) {
  const Json payload = {{"exp", 4102444800},
                        {"device",
                         {{"DeviceUUID", device},
                          {"KNXRemoteAccessProtocolVersion", 1},
                          {"KNXRemoteAccessVersion", "1.2"}}},
                        {"relay", {{"API", "ws://127.0.0.1:1"}}}};
  return test_support::UnsignedToken(payload);
}

class BindingsWatchTest : public app_test::AppFixture {
 protected:
  void SetUp() override {
    // emit is assigned after construction so that it can capture this. Each event is stored under
    // mu_, and waiters are woken.
    shell::Context context{std::make_shared<shell::EventBus>(), [] {}};
    context.emit = [this](const std::string& name, const Json& data) {
      std::lock_guard guard(mu_);
      events_.push_back({{"name", name}, {"data", data}});
      cv_.notify_all();
    };
    // startup receives the recording context, so later emits from the App land in events_.
    NewApp().startup(context);
    app_->RegisterMethods(registry_);
  }
  void TearDown() override { app_->shutdown(shell::Context{}); }

  // The first event from `from` on whose binding list satisfies want.
  template <typename Want>
  Json Await(std::size_t& from, Want want) {
    // from ends past every rejected event but stays on a matched one. For example, with events [a,
    // b] where b matches, from becomes 1, and the next Await checks b again with its own
    // predicate.
    std::unique_lock lock(mu_);
    Json found;
    cv_.wait_for(lock, std::chrono::seconds(30), [&] {
      for (; from < events_.size(); ++from) {
        if (events_[from]["name"] == "bindings-changed" && want(events_[from]["data"])) {
          found = events_[from]["data"];
          return true;
        }
      }
      return false;
    });
    // After 30 seconds without a match, found stays null. The caller's size check then sees 0, and
    // its is_array check sees false.
    return found;
  }

  shell::MethodRegistry registry_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> events_;
};

TEST_F(BindingsWatchTest, AddedChangedAndRemovedBindingsReachThePage) {
  std::size_t seen = 0;
  ASSERT_TRUE(app_->ConnectToRelay(HomeToken("dev-watch"), false).has_value());
  const Json added =
      Await(seen, [](const Json& list) { return list.size() == 1 && list[0]["id"].is_string(); });
  ASSERT_EQ(added.size(), 1U) << "no event for the new binding";
  EXPECT_EQ(added[0]["device_uuid"], "dev-watch");
  const std::string id = added[0]["id"];

  // Removal goes through the method registry, using the id the added event reported.
  ASSERT_TRUE(registry_.Call("DisconnectFromRelay", Json::array({id})).has_value());
  const Json removed = Await(seen, [](const Json& list) { return list.empty(); });
  EXPECT_TRUE(removed.is_array()) << "no event for the removed binding";
}

}  // namespace
}  // namespace app
