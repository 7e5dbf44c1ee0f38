/*
 * Tests PageMessages, which takes raw message text from the page together with a reply callback.
 * Messages of kind call run registry methods and are answered with a result or error object, and
 * several may be in progress at once. Messages of kind event are answered with an empty object and
 * reach the EventBus in the order they were handled. Each test calls Finish before reading replies
 * and relies on every reply and bus delivery having happened by then.
 */
#include "shell/page_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "shell/args.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// Collects replies by the order the messages were handed over.
class Replies {
 public:
  // Each callback parses its body and files it under the given index, so replies arriving from
  // other threads in any order end up in one map.
  PageMessages::Reply For(int index) {
    return [this, index](std::string body) {
      std::lock_guard guard(mu_);
      bodies_.emplace(index, Json::parse(body));
    };
  }
  std::map<int, Json> Take() {
    std::lock_guard guard(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::map<int, Json> bodies_;
};

class PageMessagesTest : public testing::TestWithParam<std::string> {};

// Every case must get the same fixed error body and nothing else.
TEST_P(PageMessagesTest, MalformedMessagesAreRefused) {
  MethodRegistry methods;
  methods.Register("Echo", [](const Json& args) -> common::Result<Json> { return args; });
  PageMessages messages(methods, "true", std::make_shared<EventBus>());
  Replies replies;
  messages.Handle(GetParam(), replies.For(0));
  messages.Finish();
  EXPECT_EQ(replies.Take(), (std::map<int, Json>{{0, {{"error", "invalid bridge message"}}}}));
}

// Empty text, non-JSON, a non-object, a call with a missing or non-text method, a kind that is not
// text, and an event with a missing or non-text name.
INSTANTIATE_TEST_SUITE_P(Messages, PageMessagesTest,
                         testing::Values("", "not json", "[]", R"({"kind":"call"})",
                                         R"({"kind":"call","method":5})",
                                         R"({"kind":5,"method":"Echo"})",
                                         R"({"kind":["call"],"method":"Echo"})",
                                         R"({"kind":"event"})", R"({"kind":"event","name":3})"));

TEST(PageMessagesCallTest, CallsOverlapAndEachGetsItsResultOrError) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  MethodRegistry methods;
  methods.Register("Echo", [](const Json& args) -> common::Result<Json> { return args; });
  // Each Meet call waits until four are inside at once. If the calls ran one after another, the
  // first would time out after ten seconds and reply with an error, so replies 0 to 3 prove the
  // calls overlapped.
  methods.Register(
      "Meet", Bind<std::int64_t>([&](std::int64_t i) -> common::Result<Json> {
        std::unique_lock lock(mu);
        ++inside;
        cv.notify_all();
        if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 4; })) {
          return common::Fail(common::Error("calls did not overlap"));
        }
        return i;
      }));
  PageMessages messages(methods, "true", std::make_shared<EventBus>());
  Replies replies;
  for (int i = 0; i < 4; ++i) {
    messages.Handle(Json{{"kind", "call"}, {"method", "Meet"}, {"args", {i}}}.dump(),
                    replies.For(i));
  }
  // The arguments come back untouched, nested values included.
  messages.Handle(R"({"kind":"call","method":"Echo","args":["hi",{"k":[true,null]}]})",
                  replies.For(4));
  messages.Handle(R"({"kind":"call","method":"Nope","args":[]})", replies.For(5));
  // Waits for the calls still running, so all six replies are in the map below.
  messages.Finish();

  EXPECT_EQ(replies.Take(), (std::map<int, Json>{
                                {0, {{"result", 0}}},
                                {1, {{"result", 1}}},
                                {2, {{"result", 2}}},
                                {3, {{"result", 3}}},
                                {4, {{"result", Json::parse(R"(["hi",{"k":[true,null]}])")}}},
                                {5, {{"error", "unknown method: Nope"}}},
                            }));
}

TEST(PageMessagesEventTest, EventsAreAnsweredAtOnceAndReachTheBusInOrder) {
  auto bus = std::make_shared<EventBus>();
  std::mutex mu;
  std::vector<Json> seen;
  bus->Subscribe("browser-log", [&](const Json& data) {
    std::lock_guard guard(mu);
    seen.push_back(data);
  });
  MethodRegistry methods;
  PageMessages messages(methods, "true", bus);
  Replies replies;
  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) {
    messages.Handle(Json{{"kind", "event"}, {"name", "browser-log"}, {"data", {{"n", i}}}}.dump(),
                    replies.For(i));
    // Checked right after Handle and before Finish: each event is answered straight away with an
    // empty object. A missing entry would read as null and fail.
    ASSERT_EQ(replies.Take()[i], Json::object()) << "event " << i << " was not answered at once";
  }
  // Delivery to the bus may lag behind the reply; after Finish all 200 have arrived, in the order
  // they were handled.
  messages.Finish();
  std::lock_guard guard(mu);
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kEvents));
  for (int i = 0; i < kEvents; ++i) EXPECT_EQ(seen[i].at("n"), i);
}

}  // namespace
}  // namespace shell
