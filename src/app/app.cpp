#include "app/app.h"

#include "common/io_runtime.h"
#include "common/text.h"
#include "glog/line_pipeline.h"
#include "glog/std_logger.h"

namespace app {
namespace {

// A PIN given on the command line is exchanged (insecure mode off) on a task of its own, so
// that the start-up does not wait for the token servers; one from --pin connects, one from a
// link waits for the user's answer. The PIN itself is never logged.
void ConnectWithStartupPIN(std::weak_ptr<controller::RemoteController> controller, std::string pin,
                           bool fromLink) {
  common::IoRuntime::Shared().PostControl(
      [controller = std::move(controller), pin = std::move(pin), fromLink] {
        auto target = controller.lock();
        if (!target) return;
        auto token = target->GetToken(pin);
        if (!token) {
          glog::stdlog::Printf("Failed to get a token with the start-up PIN: {}", token.error());
          return;
        }
        if (fromLink) {
          if (auto held = target->Pending().Add(controller::PendingSource::Link, *token); !held) {
            glog::stdlog::Printf("The PIN link's connection was dropped: {}", held.error());
          }
          return;
        }
        if (auto connected = target->ConnectToRelay(*token, false); !connected) {
          glog::stdlog::Printf("Failed to connect with the start-up PIN: {}", connected.error());
          return;
        }
        glog::stdlog::Printf("Connected to the relay with the start-up PIN");
      });
}

}  // namespace

App::App(Options options, AppEnvironment environment)
    : options_(std::move(options)),
      environment_(std::move(environment)),
      logCollector_(std::make_shared<LogCollector>(environment_.DebugMarker, kDefaultMaxLogs)) {}

App::~App() = default;

void App::startup(const shell::Context& context) {
  storeContext(context);
  setupLogCollection();
  startController();
  if (context.emit) bindingsWatch_ = std::make_unique<BindingsWatch>(controller_, context.emit);
  watchPendingConnections(context.emit);
}

// The page hears of each change of the waiting connections; a token's expiry drops its entry
// within a second.
void App::watchPendingConnections(const shell::Context::Emit& emit) {
  auto& pending = controller_->Pending();
  if (emit) {
    pending.SetOnChange([&pending, emit] {
      emit(std::string(kPendingConnectionsEvent), controller::PendingJSON(pending.List()));
    });
  }
  pendingExpiry_ = std::make_unique<common::PeriodicTask>(
      kPendingExpiryCheck, [controller = std::weak_ptr(controller_)] {
        if (const auto alive = controller.lock()) alive->Pending().DropExpired();
      });
}

void App::startController() {
  controller_ = controller::RemoteController::New(
      options_.SwitchboardURL.empty() ? controller::kDefaultSwitchboardURL
                                      : options_.SwitchboardURL,
      std::string(kApplicationVersion), options_.TokenServers, apiPort_, false);
  controller_->SetDebugMode([collector = std::weak_ptr(logCollector_)] {
    const auto alive = collector.lock();
    return alive && alive->IsDebugModeEnabled();
  });
  if (auto started = controller_->Start(); !started) {
    glog::stdlog::Printf("Failed to start controller: {}", started.error());
  }
  auto primary = controller_->InitInstance(options_.PIN);
  if (!primary) glog::stdlog::Printf("Failed to initialize instance: {}", primary.error());
  if (primary && *primary) {
    glog::stdlog::Printf("Running as primary instance");
  } else {
    glog::stdlog::Printf("Running as secondary instance");
  }
  // Not primary without an error: the PIN went to the copy that serves the API, which
  // connects with it.
  const bool handedOver = primary && !*primary;
  if (!options_.PIN.empty() && !handedOver) {
    ConnectWithStartupPIN(controller_, options_.PIN, options_.PINFromLink);
  }
}

void App::domReady(const shell::Context&) {}

bool App::beforeClose(const shell::Context&) {
  return false;
}

void App::shutdown(const shell::Context&) {
  stopLogCaptureOnShutdown();
  bindingsWatch_.reset();
  pendingExpiry_.reset();
  if (controller_) {
    controller_->Pending().SetOnChange(nullptr);
    controller_->Stop();
  }
}

void App::storeContext(const shell::Context& context) {
  ctx_ = context;
}

void App::setupLogCollection() {
  if (!MarkerExists(environment_.DebugMarker)) {
    glog::stdlog::Printf("Debug mode disabled - skipping log collection setup");
    return;
  }
  glog::stdlog::Printf("Debug mode enabled - setting up log collection");
  glog::stdlog::SetOutputs({glog::StdoutWriter(), NewLogWriter(logCollector_)});
  glog::stdlog::SetShortFile(true);
}

std::string App::GetApplicationVersion() const {
  return std::string(kApplicationVersion);
}

std::string App::GetBuildTime() const {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::string& stamp = environment_.BuildStamp;
  const auto first = stamp.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return stamp.substr(first, stamp.find_last_not_of(kSpace) - first + 1);
}

std::string App::Greet(const std::string& name) const {
  return "Hello " + name;
}

bool App::IsDebugModeEnabled() const {
  return logCollector_->IsDebugModeEnabled();
}

// The collector is fed by the log writer thread: the viewer sees every line logged before it
// asked, and a clear takes them too.
std::vector<LogEntry> App::GetLogs() const {
  glog::Flush();
  return logCollector_->GetLogs();
}

void App::ClearLogs() {
  glog::Flush();
  logCollector_->ClearLogs();
}

}  // namespace app
