/*
 * Opens a real window with RunWindow and drives it from a page script. The script calls registry
 * methods through the page's bridge object, emits a page event, waits for an event from the
 * program, and uses localStorage. It then sends everything it saw back through Report, which quits
 * the window. RunWindow blocks the test thread until then, so all checks run after it returns: the
 * report, the events that reached the bus, the order of the lifecycle callbacks, and the web data
 * kept under the data folder.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "shell/args.h"
#include "shell/host.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// Served as index.html; its module script is fetched from the other asset.
constexpr std::string_view kIndex =
    R"(<!doctype html><html><body style="background:#123456"><h1>bridge test</h1>)"
    R"(<script type="module" src="/assets/test.js"></script></body></html>)";

// Top-level await needs a module script. Fail's rejection must be an Error whose message is passed
// through unchanged. The four Meet calls start together, so the host has to run them side by side.
// The event wait gives up after 30 seconds with a string that cannot match the expected object.
constexpr std::string_view kScript = R"js(
const b = window.__tovraBridge;
const out = { hasBridge: !!b, frozen: Object.isFrozen(b) };
out.echo = await b.call("Echo", ["hi", 2, { k: [true, null] }]);
try { await b.call("Fail", []); out.failResolved = true; }
catch (e) { out.error = e instanceof Error ? e.message : "not an Error: " + String(e); }
try { await b.call("Nope", []); } catch (e) { out.unknown = e.message; }
out.meet = await Promise.all([0, 1, 2, 3].map((i) => b.call("Meet", [i])));
b.emit("browser-log", [{ level: "error", message: "page error" }]);
out.event = await new Promise((resolve) => {
  b.subscribe((name, data) => {
    if (name === "ping") resolve({ name, data });
  });
  setTimeout(() => resolve("no event within 30 s"), 30000);
  b.call("AskForEvent", []);
});
localStorage.setItem("k", "v");
out.storage = localStorage.getItem("k");
await b.call("Report", [out]);
)js";

// The script path matches the src in kIndex.
constexpr std::array<Asset, 2> kPage{{
    {"/assets/test.js", "\"t\"", kScript},
    {"/index.html", "\"i\"", kIndex},
}};

TEST(WindowHostTest, PageCallsOverlapRejectWithErrorsAndEmitsEvents) {
  // The XDG data and cache homes point into the temporary directory, so the web view's storage
  // lands there, where the last check looks for it.
  test_support::TempDir dir;
  ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);

  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::optional<Json> report;
  std::vector<Json> events;
  std::vector<std::string> order;
  std::optional<Context> context;

  MethodRegistry methods;
  methods.Register("Echo", [&](const Json& args) -> common::Result<Json> {
    std::lock_guard guard(mu);
    order.push_back("call");
    return args;
  });
  // This error text must reach the page unchanged as the rejection message.
  methods.Register("Fail", Bind<>([]() -> common::Result<Json> {
                     return common::Fail(common::Error("failed to get binding info: not found"));
                   }));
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
  // The program's events reach the page's subscribers, from any thread, text of any kind intact.
  methods.Register("AskForEvent", Bind<>([&]() -> common::Result<Json> {
                     // U+2028, a closing script tag and both kinds of quote test the trip into
                     // page script. context was set by startup before any page call.
                     context->emit("ping", Json{{"n", 7}, {"text", "a\u2028b</script>\"'"}});
                     return nullptr;
                   }));
  methods.Register("Report", Bind<Json>([&](const Json& out) -> common::Result<Json> {
                     std::lock_guard guard(mu);
                     report = out;
                     // Quitting inside a method call ends RunWindow; the report is stored first so
                     // it is there when the test thread resumes.
                     context->quit();
                     return nullptr;
                   }));

  HostOptions options;
  options.window.title = "bridge test";
  options.window.width = 640;
  options.window.height = 480;
  options.window.data_folder = "tovra-window-test";
  options.methods = &methods;
  options.assets = kPage;
  options.callbacks.startup = [&](const Context& ctx) {
    // Keeps the Context for the methods above and subscribes to browser-log so the page's emit is
    // captured.
    context = ctx;
    ctx.events->Subscribe("browser-log", [&](const Json& data) {
      std::lock_guard guard(mu);
      events.push_back(data);
    });
    order.push_back("startup");
  };
  options.callbacks.dom_ready = [&](const Context&) {
    std::lock_guard guard(mu);
    order.push_back("dom_ready");
  };
  options.callbacks.before_close = [&](const Context&) {
    std::lock_guard guard(mu);
    order.push_back("before_close");
    // The test only checks that this callback was reached before shutdown.
    return false;
  };
  options.callbacks.shutdown = [&](const Context&) { order.push_back("shutdown"); };

  const auto run = RunWindow(options);
  // Returns only after Report has quit the window, or with an error.
  ASSERT_TRUE(run.has_value()) << run.error().Message();

  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->at("hasBridge"), true);
  EXPECT_EQ(report->at("frozen"), true);
  EXPECT_EQ(report->at("echo"), Json::parse(R"(["hi", 2, {"k": [true, null]}])"));
  EXPECT_FALSE(report->contains("failResolved"));
  EXPECT_EQ(report->at("error"), "failed to get binding info: not found");
  EXPECT_EQ(report->at("unknown"), "unknown method: Nope");
  EXPECT_EQ(report->at("meet"), Json::parse("[0, 1, 2, 3]"));
  EXPECT_EQ(report->at("storage"), "v");
  EXPECT_EQ(report->at("event"),
            (Json{{"name", "ping"}, {"data", {{"n", 7}, {"text", "a\u2028b</script>\"'"}}}}));
  ASSERT_EQ(events.size(), 1u);
  // The page emitted an array, and it reaches the bus as one value.
  EXPECT_EQ(events[0], Json::parse(R"([{"level": "error", "message": "page error"}])"));

  // At least startup, dom_ready, before_close and shutdown; Echo's "call" entry also lands between
  // them.
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order.front(), "startup");
  EXPECT_EQ(order.back(), "shutdown");
  EXPECT_NE(std::find(order.begin(), order.end(), "dom_ready"), order.end());
  EXPECT_NE(std::find(order.begin(), order.end(), "before_close"), order.end());
  // data_folder names a subfolder of XDG_DATA_HOME, and a webview directory is created inside it.
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "tovra-window-test" / "webview"));
}

}  // namespace
}  // namespace shell
