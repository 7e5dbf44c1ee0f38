/*
 * Drives a running BrowserHost over real HTTP on 127.0.0.1. The host serves the page assets and
 * three bridge paths: calls that the Bridge dispatches to a MethodRegistry, events from the page
 * that go to an EventBus, and a long wait through which the page receives events that the program
 * emits. The fixture registers its methods and a log subscriber before it builds the Bridge and
 * starts the host on a free port. The tests pin the access rules (exact Host header, key only in
 * the X-Bridge-Key header), the status codes, the security headers, concurrency, event order, Stop
 * and the connection limit.
 */
#include "shell/browser_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "http_client.h"
#include "shell/args.h"
#include "support/eventually.h"
#include "support/kept_connection.h"

namespace shell {
namespace {

using Json = nlohmann::json;
using shell_test::Request;
using test_support::KeptConnection;

// Distinct ETags let the revalidation tests tell the two files apart.
constexpr std::array<Asset, 2> kPage{{
    {"/assets/app.js", "\"js1\"", "console.log('page')"},
    {"/index.html", "\"idx1\"", "<!doctype html><html></html>"},
}};

// Holds callers until `want` of them are inside at once; proves that calls overlap.
class Rendezvous {
 public:
  explicit Rendezvous(int want) : want_(want) {}
  // Counts the caller in and wakes the others, then waits up to ten seconds for want callers to be
  // inside. It returns false on timeout, so a host that ran Meet calls one at a time would answer
  // "alone".
  bool Arrive() {
    std::unique_lock lock(mu_);
    ++inside_;
    cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(10), [this] { return inside_ >= want_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int inside_ = 0;
  const int want_;
};

class BrowserHostTest : public testing::Test {
 protected:
  // Six Meet calls must be inside their handler at the same moment for any of them to succeed.
  static constexpr int kOverlap = 6;

  // Echo returns its argument array unchanged, Fail always returns that error text, and Meet takes
  // one integer and returns it after the rendezvous. Start(0) lets the system pick the port, which
  // Port() then reports.
  BrowserHostTest() {
    methods_.Register("Echo", [](const Json& args) -> common::Result<Json> { return args; });
    methods_.Register("Fail", Bind<>([]() -> common::Result<Json> {
                        return common::Fail(common::Error("failed to connect to relay: invalid"));
                      }));
    methods_.Register("Meet", Bind<std::int64_t>([this](std::int64_t i) -> common::Result<Json> {
                        if (!rendezvous_.Arrive()) return common::Fail(common::Error("alone"));
                        return i;
                      }));
    events_->Subscribe("browser-log", [this](const Json& data) {
      std::lock_guard guard(mu_);
      received_.push_back(data);
    });
    bridge_ = std::make_shared<Bridge>(methods_, "/nonexistent/opener");
    host_ = std::make_unique<BrowserHost>(kPage, bridge_, events_);
    EXPECT_TRUE(host_->Start(0).has_value());
    port_ = host_->Port();
  }

  // emplace leaves a header the caller already set, so a test can pass its own key or content type
  // and keep it.
  shell_test::HttpReply Post(const std::string& target, const Json& body,
                             std::map<std::string, std::string> headers = {}) {
    headers.emplace("X-Bridge-Key", host_->Key());
    headers.emplace("Content-Type", "application/json");
    return Request(port_, "POST", target, headers, body.dump());
  }

  MethodRegistry methods_;
  Rendezvous rendezvous_{kOverlap};
  std::shared_ptr<EventBus> events_ = std::make_shared<EventBus>();
  std::shared_ptr<Bridge> bridge_;
  std::unique_ptr<BrowserHost> host_;
  int port_ = 0;
  // The log subscriber appends under mu_, and tests read received_ under the same lock.
  std::mutex mu_;
  std::vector<Json> received_;
};

TEST_F(BrowserHostTest, StartURLCarriesPortAndKey) {
  EXPECT_GT(port_, 0);
  EXPECT_EQ(host_->StartURL(),
            "http://127.0.0.1:" + std::to_string(port_) + "/?key=" + host_->Key());
}

// key is "good" for the host's key, "bad" for 32 zeros of the right length, and "none" for no
// header.
struct AccessCase {
  std::string name;
  std::string method;
  std::string target;
  bool good_host;
  std::string key;  // "good", "bad", "none"
  std::string body;
  int want_status;
};

class BrowserHostAccessTest : public BrowserHostTest,
                              public testing::WithParamInterface<AccessCase> {};

TEST_P(BrowserHostAccessTest, Answers) {
  const AccessCase& c = GetParam();
  std::map<std::string, std::string> headers;
  // The wrong Host names the same port as localhost, so the check is on the exact name, not only
  // on the port.
  headers["Host"] =
      c.good_host ? "127.0.0.1:" + std::to_string(port_) : "localhost:" + std::to_string(port_);
  if (c.key == "good") headers["X-Bridge-Key"] = host_->Key();
  if (c.key == "bad") headers["X-Bridge-Key"] = std::string(32, '0');
  const auto reply = Request(port_, c.method, c.target, headers, c.body);
  EXPECT_EQ(reply.status, c.want_status) << reply.body;
}

const std::string kEcho = R"({"method":"Echo","args":[1]})";

// The page needs the right Host but no key. Bridge paths need both, events answer 204, a wrong
// method gives 405, bad JSON or a missing method gives 400, and an unknown bridge path gives 404.
INSTANTIATE_TEST_SUITE_P(
    Requests, BrowserHostAccessTest,
    testing::Values(
        AccessCase{"PageServed", "GET", "/", true, "none", "", 200},
        AccessCase{"PageWrongHost", "GET", "/", false, "none", "", 403},
        AccessCase{"CallGood", "POST", "/bridge/call", true, "good", kEcho, 200},
        AccessCase{"CallNoKey", "POST", "/bridge/call", true, "none", kEcho, 403},
        AccessCase{"CallWrongKey", "POST", "/bridge/call", true, "bad", kEcho, 403},
        AccessCase{"CallWrongHost", "POST", "/bridge/call", false, "good", kEcho, 403},
        AccessCase{"EventNoKey", "POST", "/bridge/event", true, "none", R"({"name":"x"})", 403},
        AccessCase{"EventGood", "POST", "/bridge/event", true, "good", R"({"name":"x"})", 204},
        AccessCase{"CallByGet", "GET", "/bridge/call", true, "good", "", 405},
        AccessCase{"NotJSON", "POST", "/bridge/call", true, "good", "{nope", 400},
        AccessCase{"NoMethod", "POST", "/bridge/call", true, "good", R"({"args":[]})", 400},
        AccessCase{"UnknownBridgePath", "POST", "/bridge/other", true, "good", "{}", 404},
        AccessCase{"MissingFile", "GET", "/assets/missing.js", true, "none", "", 404},
        AccessCase{"PostToPage", "POST", "/", true, "good", "{}", 405}),
    [](const auto& test) { return test.param.name; });

// With no Host or key header, a key in the query is still refused on a bridge path.
TEST_F(BrowserHostTest, KeyInTheQueryAloneIsNotEnough) {
  const auto reply = Request(port_, "POST", "/bridge/call?key=" + host_->Key(), {}, kEcho);
  EXPECT_EQ(reply.status, 403);
}

// A call answers 200 even when the method fails, with "error" text in place of "result". Missing
// args become an empty array, an unknown name is reported by name, and a file URL sent to
// runtime.BrowserOpenURL is refused although this test never registers that method.
TEST_F(BrowserHostTest, CallAnswersResultOrErrorText) {
  auto reply = Post("/bridge/call", {{"method", "Echo"}, {"args", {"a", 2, Json{{"k", true}}}}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.headers.at("content-type"), "application/json");
  EXPECT_EQ(Json::parse(reply.body), (Json{{"result", {"a", 2, Json{{"k", true}}}}}));

  reply = Post("/bridge/call", {{"method", "Fail"}, {"args", Json::array()}});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "failed to connect to relay: invalid"}}));

  reply = Post("/bridge/call", {{"method", "Nope"}, {"args", Json::array()}});
  EXPECT_EQ(Json::parse(reply.body), (Json{{"error", "unknown method: Nope"}}));

  reply = Post("/bridge/call", {{"method", "Echo"}});
  EXPECT_EQ(Json::parse(reply.body), (Json{{"result", Json::array()}}));

  reply = Post("/bridge/call", {{"method", "runtime.BrowserOpenURL"}, {"args", {"file:///x"}}});
  EXPECT_TRUE(Json::parse(reply.body).at("error").get<std::string>().starts_with("refusing"));
}

// The page is served even with a key in its query. An If-None-Match equal to the file's ETag gets
// 304 with an empty body.
TEST_F(BrowserHostTest, ServesFilesWithTypesAndRevalidation) {
  const auto page = Request(port_, "GET", "/?key=" + host_->Key());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><html></html>");
  EXPECT_EQ(page.headers.at("content-type"), "text/html; charset=utf-8");
  const auto script = Request(port_, "GET", "/assets/app.js");
  EXPECT_EQ(script.headers.at("content-type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script.headers.at("etag"), "\"js1\"");
  const auto again = Request(port_, "GET", "/assets/app.js", {{"If-None-Match", "\"js1\""}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
}

// Every answer tells the browser to run only what the program serves, never inside another
// site's frame, and to send no address to the sites the page links to.
TEST_F(BrowserHostTest, EveryAnswerCarriesTheSecurityHeaders) {
  // Covers a page, a 304, a 404, a bridge call, and a 403 from asking for events without a key.
  const std::vector<std::pair<std::string, shell_test::HttpReply>> answers = {
      {"page", Request(port_, "GET", "/")},
      {"revalidated", Request(port_, "GET", "/assets/app.js", {{"If-None-Match", "\"js1\""}})},
      {"missing", Request(port_, "GET", "/nope")},
      {"call", Post("/bridge/call", {{"method", "Echo"}, {"args", Json::array()}})},
      {"refused", Request(port_, "GET", "/bridge/events")},
  };
  for (const auto& [name, answer] : answers) {
    EXPECT_EQ(answer.headers.count("content-security-policy"), 1U) << name;
    EXPECT_THAT(answer.headers.at("content-security-policy"),
                testing::AllOf(testing::StartsWith("default-src 'self'"),
                               testing::HasSubstr("frame-ancestors 'none'")))
        << name;
    EXPECT_EQ(answer.headers.at("referrer-policy"), "no-referrer") << name;
    EXPECT_EQ(answer.headers.at("x-content-type-options"), "nosniff") << name;
  }
}

// The six Meet calls succeed only if the host runs them at once, while 24 Echo calls run
// alongside. Each reply is checked against its own index, so answers handed to the wrong caller
// would fail.
TEST_F(BrowserHostTest, ConcurrentBurstOverlapsAndAnswersEachCaller) {
  std::vector<std::future<Json>> replies;
  for (int i = 0; i < kOverlap; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return Json::parse(Post("/bridge/call", {{"method", "Meet"}, {"args", {i}}}).body);
    }));
  }
  for (int i = 0; i < 24; ++i) {
    replies.push_back(std::async(std::launch::async, [this, i] {
      return Json::parse(Post("/bridge/call", {{"method", "Echo"}, {"args", {i}}}).body);
    }));
  }
  for (int i = 0; i < kOverlap; ++i) EXPECT_EQ(replies[i].get(), (Json{{"result", i}}));
  for (int i = 0; i < 24; ++i) {
    EXPECT_EQ(replies[kOverlap + i].get(), (Json{{"result", Json::array({i})}}));
  }
}

// Twenty events are posted one after another; after Stop, all twenty must have reached the
// subscriber in posting order.
TEST_F(BrowserHostTest, EventsArriveInOrder) {
  constexpr int kCount = 20;
  for (int i = 0; i < kCount; ++i) {
    const Json data = Json::array({{{"level", "info"}, {"message", std::to_string(i)}}});
    EXPECT_EQ(Post("/bridge/event", {{"name", "browser-log"}, {"data", data}}).status, 204);
  }
  host_->Stop();
  std::lock_guard guard(mu_);
  ASSERT_EQ(received_.size(), static_cast<std::size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(received_[i][0]["message"], std::to_string(i));
  }
}

// The page's long wait for program events: answered by the next event, or at once with what
// it missed, or with its position when it has none (or one from before a restart).
TEST_F(BrowserHostTest, PageWaitsForProgramEvents) {
  // Only the key header is added; this helper sets no content type.
  const auto get = [this](const std::string& target) {
    return Request(port_, "GET", target, {{"X-Bridge-Key", host_->Key()}});
  };
  const auto emit = host_->Emitter();
  // With nothing emitted, the answer comes at once with an empty list and last 0.
  EXPECT_EQ(Json::parse(get("/bridge/events").body),
            (Json{{"events", Json::array()}, {"last", 0}}));

  // Whether the request waits before the event or comes after it, the answer is the event.
  auto waiting = std::async(std::launch::async, [&] { return get("/bridge/events?after=0"); });
  // Sequence numbers start at 1, and the request that was already waiting after 0 is answered with
  // this event.
  emit("bindings-changed", Json::array({{{"id", "b-1"}}}));
  const auto next = waiting.get();
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(
      Json::parse(next.body),
      (Json{{"events", {{{"seq", 1}, {"name", "bindings-changed"}, {"data", {{{"id", "b-1"}}}}}}},
            {"last", 1}}));

  // After two more emits, asking after=1 gets seq 2 and 3 at once with last 3, and the extra x
  // parameter is ignored. An after of 99, beyond the last event, gets an empty list and the
  // current position 3 rather than a wait.
  emit("a", 2);
  emit("b", 3);
  const Json behind = Json::parse(get("/bridge/events?x=1&after=1").body);
  ASSERT_EQ(behind["events"].size(), 2U);
  EXPECT_EQ(behind["events"][0]["name"], "a");
  EXPECT_EQ(behind["events"][1]["data"], 3);
  EXPECT_EQ(behind["last"], 3);
  EXPECT_EQ(Json::parse(get("/bridge/events?after=99").body),
            (Json{{"events", Json::array()}, {"last", 3}}));

  // A negative or malformed after gives 400, a missing key 403, and POST 405.
  EXPECT_EQ(get("/bridge/events?after=-1").status, 400);
  EXPECT_EQ(get("/bridge/events?after=1x").status, 400);
  EXPECT_EQ(Request(port_, "GET", "/bridge/events?after=0").status, 403);
  EXPECT_EQ(Post("/bridge/events", Json::object()).status, 405);
}

// A page waiting for events does not keep the host from stopping, and events after the stop go
// nowhere.
TEST_F(BrowserHostTest, StopEndsAPageThatWaitsForEvents) {
  const auto emit = host_->Emitter();
  // The waiting request may end with a non-200 status or with an exception, which counts as 0;
  // either way it must not hang Stop.
  auto waiting = std::async(std::launch::async, [this] {
    try {
      return Request(port_, "GET", "/bridge/events?after=0", {{"X-Bridge-Key", host_->Key()}})
          .status;
    } catch (const std::exception&) {
      return 0;
    }
  });
  host_->Stop();
  EXPECT_NE(waiting.get(), 200);
  // The emitter outlives Stop and even the host itself; emitting then must do nothing harmful.
  emit("late", 1);
  host_.reset();
  emit("later", 2);
}

// While the first host holds the port, a second host must fail to start with a message naming that
// address. Stop may be called twice, and afterwards a request can no longer connect.
TEST_F(BrowserHostTest, StopClosesThePortAndASecondHostCannotTakeIt) {
  BrowserHost second(kPage, bridge_, events_);
  const auto taken = second.Start(port_);
  ASSERT_FALSE(taken.has_value());
  EXPECT_TRUE(
      taken.error().Message().starts_with("cannot listen on 127.0.0.1:" + std::to_string(port_)));
  host_->Stop();
  host_->Stop();
  EXPECT_ANY_THROW(Request(port_, "GET", "/"));
}

// Connections over the limit are closed at once while those within it stay served, and a
// connection that ends makes room for the next.
TEST_F(BrowserHostTest, OverTheLimitIsClosedTheOthersStayServedAndAnEndMakesRoom) {
  // Exactly kMaxConnections kept-alive connections are filled, each proven served. The next one is
  // ended by the server, while the first and last still answer. Closing one frees a slot that a
  // fresh connection eventually gets.
  const std::string host = "127.0.0.1:" + std::to_string(port_);
  std::vector<std::unique_ptr<KeptConnection>> kept;
  for (std::size_t i = 0; i < BrowserHost::kMaxConnections; ++i) {
    kept.push_back(std::make_unique<KeptConnection>(port_));
    ASSERT_EQ(kept.back()->Get("/assets/app.js", host), 200) << "connection " << i;
  }
  KeptConnection over(port_);
  EXPECT_TRUE(over.EndedByServer());
  EXPECT_EQ(kept.front()->Get("/assets/app.js", host), 200);
  EXPECT_EQ(kept.back()->Get("/assets/app.js", host), 200);

  kept[3]->Close();
  EXPECT_TRUE(test_support::Eventually(
      [&] { return KeptConnection(port_).Get("/assets/app.js", host) == 200; }));
  EXPECT_EQ(kept.front()->Get("/assets/app.js", host), 200);
}

}  // namespace
}  // namespace shell
