#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "common/error.h"
#include "shell/assets.h"
#include "shell/context.h"
#include "shell/method_registry.h"

namespace shell {

struct RGBA {
  std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

struct WindowSettings {
  std::string title;
  int width = 1024;
  int height = 768;
  int min_width = 0;
  int min_height = 0;
  // 0 means no limit.
  int max_width = 0;
  int max_height = 0;
  bool resizable = true;
  RGBA background;
  bool transparent_webview = false;
  // Folder under the user's data directory that keeps the web view's local storage.
  std::string data_folder = "tovra-remote-access";
};

// The application's life-cycle hooks. startup runs before the page can make any call;
// before_close returning true keeps the window open; shutdown runs once after the page is gone.
struct Callbacks {
  std::function<void(const Context&)> startup;
  std::function<void(const Context&)> dom_ready;
  std::function<bool(const Context&)> before_close;
  std::function<void(const Context&)> shutdown;
};

struct HostOptions {
  WindowSettings window;
  Callbacks callbacks;
  // The bound methods. Must outlive the run.
  const MethodRegistry* methods = nullptr;
  std::span<const Asset> assets;
  // Program that opens addresses in the system browser.
  std::string opener = "xdg-open";
};

struct BrowserOptions {
  // 0 lets the system choose a free port.
  int port = 0;
  // When set, the start-up address is written there, readable by the owner only.
  std::string url_file;
  bool open_browser = true;
};

// True when a graphical display can be opened (X11 or Wayland).
bool DisplayAvailable();

// Shows the window and runs until it closes. Fails when no window can be shown.
common::Status RunWindow(const HostOptions& options);

// Serves the interface on 127.0.0.1 until SIGINT or SIGTERM (or Context::quit).
common::Status RunBrowser(const HostOptions& options, const BrowserOptions& browser);

}  // namespace shell
