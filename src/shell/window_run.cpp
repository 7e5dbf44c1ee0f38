/*
 * Shows the application window by loading a window module and calling its entry with one
 * WindowModuleArgs that wires the page to the host. Page messages go to a PageMessages built over
 * the bound methods, page files are served from the options' assets, and navigation away from the
 * page goes to the system browser. The args point at options, context and messages that live on
 * this stack frame, so the module must stop using them before RunWindow returns.
 */
#include <cstdlib>
#include <memory>
#include <string>

#include "glog/std_logger.h"
#include "shell/bridge_script.h"
#include "shell/host.h"
#include "shell/open_url.h"
#include "shell/page_messages.h"
#include "shell/window_loader.h"
#include "shell/window_module.h"

namespace shell {

// True when DISPLAY or WAYLAND_DISPLAY holds a non-empty value; a variable that is set but empty
// counts as absent.
bool DisplayAvailable() {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  return (x11 != nullptr && *x11 != '\0') || (wayland != nullptr && *wayland != '\0');
}

common::Status RunWindow(const HostOptions& options) {
  if (options.methods == nullptr) return common::Fail(common::Error("no bound methods"));
  auto entry = LoadWindowModule();
  if (!entry) return common::Fail(common::Wrap(entry.error(), "cannot show the window"));

  Context context{std::make_shared<EventBus>(), nullptr};
  PageMessages messages(*options.methods, options.opener, context.events);
  WindowModuleArgs args;
  args.options = &options;
  args.context = &context;
  args.user_script = BridgeUserScript();
  args.message_handler = kBridgeHandlerName;
  // A path with no matching asset yields nullopt; a found asset's content type comes from the
  // asset's own path, not the requested one.
  args.find_file = [assets = options.assets](std::string_view path) -> std::optional<PageFile> {
    const Asset* asset = FindAsset(assets, path);
    if (asset == nullptr) return std::nullopt;
    return PageFile{asset->data, ContentType(asset->path)};
  };
  args.message = [&messages](std::string message, std::function<void(std::string)> reply) {
    messages.Handle(message, std::move(reply));
  };
  args.finish_messages = [&messages] { messages.Finish(); };
  // Web addresses go to the system browser; anything else the page tries is dropped.
  args.navigate_away = [opener = options.opener](std::string url) {
    if (!CheckBrowserURL(url)) return;
    if (auto opened = OpenInBrowser(url, opener); !opened) {
      glog::stdlog::Printf("{}", opened.error());
    }
  };

  std::string error;
  // The entry reports failure by returning false and filling error, and that text becomes the
  // returned error.
  if (!(**entry)(args, error)) return common::Fail(common::Error(error));
  return common::Ok();
}

}  // namespace shell
