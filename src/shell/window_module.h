#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "shell/context.h"
#include "shell/host.h"

// The window (GTK 3 + WebKitGTK) is a module of its own that the program loads only when it
// shows a window, so that browser mode, --help and --version never map those libraries. The
// module links none of our libraries: whatever it needs beyond GTK and WebKit comes through
// WindowModuleArgs, so the program's bound methods, event bus and loggers stay the only ones.
namespace shell {

inline constexpr std::string_view kWindowModuleFile = "libtovra-window.so";
inline constexpr const char* kWindowModuleEntry = "tovra_window_run";

// One file of the interface as the web view serves it.
struct PageFile {
  std::string_view data;
  std::string_view content_type;
};

struct WindowModuleArgs {
  // Window settings and life-cycle callbacks.
  const HostOptions* options = nullptr;
  // Handed to the callbacks. The program sets events; the module sets quit.
  Context* context = nullptr;
  // Injected at document start; it talks to the script message handler of this name.
  std::string_view user_script;
  std::string_view message_handler;
  std::function<std::optional<PageFile>(std::string_view path)> find_file;
  // A bridge message from the page (JSON text). reply is called exactly once, on any thread.
  std::function<void(std::string message, std::function<void(std::string body)> reply)> message;
  // Returns once every message taken so far has been replied to.
  std::function<void()> finish_messages;
  // An address the page tried to navigate to outside the interface.
  std::function<void(std::string url)> navigate_away;
};

// The module's entry point: shows the window and returns when it has closed. Returns false,
// with error set, when no window could be shown.
using WindowModuleEntry = bool(const WindowModuleArgs& args, std::string& error);

}  // namespace shell
