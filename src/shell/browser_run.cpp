#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <cstdio>
#include <optional>

#include "common/io_runtime.h"
#include "common/latch.h"
#include "glog/std_logger.h"
#include "shell/bridge_key.h"
#include "shell/browser_host.h"
#include "shell/host.h"
#include "shell/open_url.h"
#include "shell/redirect_page.h"

namespace shell {
namespace {

// Whoever holds the key may call every bound method, and the standard logger's lines end up
// in log captures that users pass around: the log gets the address without its key, and the
// whole address goes to the terminal alone, only when nothing else hands it to the user.
std::string WithoutKey(const std::string& url) {
  return url.substr(0, url.find('?'));
}

void ShowOnTerminal(const std::string& url) {
  std::fprintf(stderr, "Open %s in your browser\n", url.c_str());
  std::fflush(stderr);
}

void Invoke(const std::function<void(const Context&)>& callback, const Context& context) {
  if (callback) callback(context);
}

}  // namespace

common::Status RunBrowser(const HostOptions& options, const BrowserOptions& browser) {
  if (options.methods == nullptr) return common::Fail(common::Error("no bound methods"));
  auto quit = std::make_shared<common::Latch>();
  Context context{std::make_shared<EventBus>(), [quit] { quit->Open(); }, nullptr};
  auto bridge = std::make_shared<Bridge>(*options.methods, options.opener);
  BrowserHost host(options.assets, bridge, context.events);
  context.emit = host.Emitter();

  Invoke(options.callbacks.startup, context);
  if (auto started = host.Start(browser.port); !started) {
    Invoke(options.callbacks.shutdown, context);
    return started;
  }
  const std::string url = host.StartURL();
  glog::stdlog::Printf("Interface available at {}", WithoutKey(url));
  if (!browser.url_file.empty()) {
    if (auto written = WriteOwnerOnlyFile(browser.url_file, url + "\n"); !written) {
      host.Stop();
      Invoke(options.callbacks.shutdown, context);
      return common::Fail(common::Wrap(written.error(), "cannot write the address file"));
    }
  }
  std::optional<RedirectPage> page;
  if (browser.open_browser) {
    const auto opened = [&]() -> common::Status {
      auto written = RedirectPage::Write(url);
      if (!written) return common::Fail(written.error());
      page.emplace(std::move(*written));
      return OpenLocalPage(page->Path(), options.opener);
    }();
    if (!opened) {
      glog::stdlog::Printf("Cannot open the browser ({}); open the address below yourself",
                           opened.error());
      ShowOnTerminal(url);
    }
  } else if (browser.url_file.empty()) {
    ShowOnTerminal(url);
  }

  // The set lives on a strand and is cancelled there; its handler keeps it alive until it ran.
  auto signals = std::make_shared<boost::asio::signal_set>(
      boost::asio::make_strand(common::IoRuntime::Shared().Context()), SIGINT, SIGTERM);
  signals->async_wait([quit, signals](const boost::system::error_code& ec, int) {
    if (!ec) quit->Open();
  });
  quit->Wait();
  boost::asio::post(signals->get_executor(), [signals] {
    boost::system::error_code ignored;
    signals->cancel(ignored);
  });

  host.Stop();
  Invoke(options.callbacks.shutdown, context);
  return common::Ok();
}

}  // namespace shell
