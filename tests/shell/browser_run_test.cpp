/*
 * Runs RunBrowser on a background thread and checks what it leaves behind: the address file, the
 * log, a bridge call over HTTP with the key header, and the arguments given to the browser opener.
 * Each running test waits for the address file to appear and takes the Context from the startup
 * callback through a promise. It then calls quit on that Context so RunBrowser returns within the
 * twenty-second bound. The last test calls RunBrowser on the test thread, because a failed
 * address-file write ends the run without any quit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <mutex>
#include <regex>

#include "glog/std_logger.h"
#include "http_client.h"
#include "recording_opener.h"
#include "shell/args.h"
#include "shell/host.h"
#include "support/temp_dir.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// One served page. Its content is never checked; the first test only needs the root path to stop
// answering after the run ends.
constexpr std::array<Asset, 1> kOnePage{{{"/index.html", "\"p\"", "<html></html>"}}};

// Keeps everything written to the log. The mutex is needed because RunBrowser logs from its own
// thread while the test reads Text.
class LinesWriter : public glog::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard guard(mu_);
    text_ += data;
  }
  std::string Text() {
    std::lock_guard guard(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::string text_;
};

TEST(RunBrowserTest, StartsAfterStartupWritesTheAddressAndEndsWithShutdown) {
  test_support::TempDir dir;
  // Atomics, because the callbacks and the Started method run on the host's threads while the test
  // reads these flags.
  std::atomic<bool> started = false;
  std::atomic<bool> stopped = false;
  // The startup callback hands its Context out here, and the test later calls quit on it to end
  // the run.
  std::promise<Context> context;
  MethodRegistry methods;
  methods.Register("Started", Bind<>([&]() -> common::Result<Json> { return started.load(); }));

  HostOptions options;
  options.methods = &methods;
  options.assets = kOnePage;
  options.callbacks.startup = [&](const Context& ctx) {
    started = true;
    context.set_value(ctx);
  };
  options.callbacks.shutdown = [&](const Context&) { stopped = true; };
  const auto url_file = dir / "url";
  auto lines = std::make_shared<LinesWriter>();
  // Captured before the run starts so the startup line is recorded; stderr output is restored once
  // the text has been taken.
  glog::stdlog::SetOutputs({lines});
  // The first BrowserOptions field is 0 here, and the test never assumes a port: it reads the port
  // from the written address.
  auto run = std::async(std::launch::async, [&] {
    return RunBrowser(options, BrowserOptions{0, url_file.string(), false});
  });

  // Blocks until the address file exists, for about ten seconds at most.
  const std::string url = shell_test::WaitForFile(url_file);
  std::smatch match;
  // The file holds one line: a loopback address with a port and a 32-hex-digit key query, ending
  // in a newline. Group 1 is the port and group 2 the key.
  ASSERT_TRUE(std::regex_match(url, match,
                               std::regex(R"(http://127\.0\.0\.1:(\d+)/\?key=([0-9a-f]{32})\n)")))
      << url;
  struct stat info {};
  ASSERT_EQ(::stat(url_file.c_str(), &info), 0);
  // Owner read and write only, so other users cannot read the key from the file.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The log, which log captures copy, names the address but never its key.
  const std::string logged = lines->Text();
  glog::stdlog::SetOutputs({glog::StderrWriter()});
  // The log line repeats the address without its query, and the next check makes sure the key
  // appears nowhere in the log.
  EXPECT_NE(logged.find("Interface available at http://127.0.0.1:" + match[1].str() + "/\n"),
            std::string::npos)
      << logged;
  EXPECT_EQ(logged.find(match[2].str()), std::string::npos) << logged;

  const int port = std::stoi(match[1]);
  // The key goes in the X-Bridge-Key header. A reply of true shows the startup callback had
  // already run by the time the page could be served.
  const auto reply = shell_test::Request(port, "POST", "/bridge/call", {{"X-Bridge-Key", match[2]}},
                                         R"({"method":"Started","args":[]})");
  EXPECT_EQ(Json::parse(reply.body), (Json{{"result", true}}));
  // Shutdown must not have run while the host is still serving.
  EXPECT_FALSE(stopped);

  // Quitting from the test thread, through the Context taken at startup, ends the run.
  context.get_future().get().quit();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  EXPECT_TRUE(stopped);
  // Once RunBrowser has returned, nothing accepts connections on that port, so the client's
  // connect throws.
  EXPECT_ANY_THROW(shell_test::Request(port, "GET", "/"));
}

// Every local user can read a command line: the browser gets a page of the user's own that
// leads on to the address, and the key stays out of the opener's arguments.
TEST(RunBrowserTest, TheBrowserIsOpenedWithoutTheKeyInItsCommandLine) {
  // XDG_RUNTIME_DIR points into the temporary directory so the opener page is created where the
  // test can find and inspect it.
  test_support::TempDir dir;
  ::setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
  MethodRegistry methods;
  HostOptions options;
  options.methods = &methods;
  options.assets = kOnePage;
  // The opener is a script that writes its argument count and its arguments to a file next to it
  // instead of starting a browser.
  options.opener = shell_test::RecordingOpener(dir).string();
  std::promise<Context> context;
  options.callbacks.startup = [&](const Context& ctx) { context.set_value(ctx); };
  const auto url_file = dir / "url";
  auto run = std::async(std::launch::async, [&] {
    return RunBrowser(options, BrowserOptions{0, url_file.string(), true});
  });
  const std::string url = shell_test::WaitForFile(url_file);
  const std::string args = shell_test::WaitForFile(options.opener + ".args");
  std::smatch match;
  // Exactly one argument, a file address of an open.html page; group 1 is its path.
  ASSERT_TRUE(std::regex_match(args, match, std::regex(R"(1\nfile://(.+/open\.html)\n)"))) << args;
  EXPECT_EQ(args.find("key="), std::string::npos) << args;
  const std::filesystem::path page = match[1].str();
  // The page sits in its own directory directly under the runtime directory.
  EXPECT_EQ(page.parent_path().parent_path(), dir.path());
  struct stat info {};
  ASSERT_EQ(::stat(page.parent_path().c_str(), &info), 0);
  // The directory is owner-only and the page owner read-write, so only the user can read the key
  // the page carries.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(page.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const std::string html = shell_test::WaitForFile(page);
  // Drops the trailing newline of the address file.
  const std::string address = url.substr(0, url.size() - 1);
  // The page redirects at once, through a zero-delay meta refresh, to the full address with its
  // key.
  EXPECT_NE(html.find("content=\"0;url=" + address + "\""), std::string::npos) << html;

  context.get_future().get().quit();
  ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  // The whole directory is removed when RunBrowser returns, not just the page.
  EXPECT_FALSE(std::filesystem::exists(page.parent_path())) << "the page goes with the program";
}

// No quit is needed: failing to write the address file makes RunBrowser return by itself, and
// shutdown still runs before it does.
TEST(RunBrowserTest, UnwritableAddressFileFailsAfterShuttingDown) {
  bool stopped = false;
  MethodRegistry methods;
  HostOptions options;
  options.methods = &methods;
  options.assets = kOnePage;
  options.callbacks.shutdown = [&](const Context&) { stopped = true; };
  // The directory part of this path does not exist, so the write cannot succeed.
  const auto run = RunBrowser(options, BrowserOptions{0, "/nonexistent/dir/url", false});
  ASSERT_FALSE(run.has_value());
  EXPECT_TRUE(run.error().Message().starts_with("cannot write the address file: "))
      << run.error().Message();
  EXPECT_TRUE(stopped);
}

}  // namespace
}  // namespace shell
