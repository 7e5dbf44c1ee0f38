/*
 * Starts the program. It parses the command line and answers help and version. When its API port
 * is taken, it hands a PIN to the running copy. Otherwise it builds the App, registers its methods
 * and runs it in a window, or behind the system browser with --browser or when there is no
 * display. Exit status is 2 for a bad command line, 1 when the host fails and 0 otherwise.
 */
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/build_stamp.h"
#include "app/options.h"
#include "controller/local_api/pin_exchange.h"
#include "glog/std_logger.h"
#include "shell/assets.h"
#include "shell/host.h"

namespace {

shell::WindowSettings MainWindow() {
  shell::WindowSettings window;
  window.title = "Tovra Zudori Didaze";
  window.width = 1100;
  window.height = 768;
  window.min_width = 800;
  window.min_height = 600;
  window.resizable = true;
  window.background = {255, 255, 255, 0};
  window.transparent_webview = true;
  return window;
}

// The lambdas capture application by reference; it is a local of main and outlives the host run.
shell::Callbacks Bind(app::App& application) {
  return {
      [&application](const shell::Context& ctx) { application.startup(ctx); },
      [&application](const shell::Context& ctx) { application.domReady(ctx); },
      [&application](const shell::Context& ctx) { return application.beforeClose(ctx); },
      [&application](const shell::Context& ctx) { application.shutdown(ctx); },
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  auto options = app::ParseCommandLine(args);
  if (!options) {
    fmt::print(stderr, "{}\n", options.error());
    return 2;
  }
  // Runs only after parsing has copied every value into Options strings, since the views in args
  // point into argv and would read asterisks afterwards. It comes before the help and version
  // exits, so the PIN is hidden on those paths too.
  app::HidePIN(std::span<char*>(argv + 1, static_cast<std::size_t>(argc - 1)));
  if (options->ShowHelp) {
    fmt::print("{}", app::HelpText(std::filesystem::path(argv[0]).filename().string()));
    return 0;
  }
  if (options->ShowVersion) {
    fmt::print("{}", app::VersionText(app::kApplicationVersion, app::BuildStamp()));
    return 0;
  }

  // A copy started with a PIN (a PIN link, a script) while the application runs hands the PIN
  // over and ends: the connection shows in the window that is already open.
  if (!options->PIN.empty() && controller::IsPortInUse(app::kAPIPort)) {
    // When forwarding fails, the failure is logged and this copy goes on to start as a full
    // instance.
    if (auto forwarded = controller::ForwardPIN(options->PIN, app::kAPIPort)) {
      glog::stdlog::Printf("PIN handed to the running instance");
      return 0;
    } else {
      glog::stdlog::Printf("Failed to hand the PIN to the running instance: {}", forwarded.error());
    }
  }

  app::AppEnvironment environment;
  environment.BuildStamp = app::BuildStamp();
  app::App application(*options, environment);
  shell::MethodRegistry methods;
  application.RegisterMethods(methods);

  shell::HostOptions host;
  host.window = MainWindow();
  host.callbacks = Bind(application);
  host.methods = &methods;
  host.assets = shell::EmbeddedAssets();

  const bool browser = options->Browser || !shell::DisplayAvailable();
  // The switch is logged only when no display forced it, not when --browser asked for it.
  if (browser && !options->Browser) {
    glog::stdlog::Printf("No display available - serving the interface to the system browser");
  }
  const common::Status run =
      browser ? shell::RunBrowser(host, {options->Port, options->URLFile, options->OpenBrowser})
              : shell::RunWindow(host);
  if (!run) {
    glog::stdlog::Printf("{}", run.error());
    return 1;
  }
  return 0;
}
