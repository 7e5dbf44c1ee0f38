/*
 * Binds the App's page-facing methods to their page names in a method registry. Each entry wraps a
 * lambda in Bind with the argument types the page must send, and the lambda turns the method's
 * return into a JSON result. Methods that return a Status pass through Done. The controller names
 * are registered first, by registerControllerMethods.
 */
#include "app/app.h"
#include "app/countries.h"
#include "shell/args.h"

namespace app {
namespace {

using Json = nlohmann::json;
using shell::Bind;
using shell::Done;

}  // namespace

void App::RegisterMethods(shell::MethodRegistry& registry) {
  registerControllerMethods(registry);
  registry.Register("GetApplicationVersion",
                    Bind<>([this]() -> common::Result<Json> { return GetApplicationVersion(); }));
  registry.Register("GetBuildTime",
                    Bind<>([this]() -> common::Result<Json> { return GetBuildTime(); }));
  registry.Register("Greet",
                    Bind<std::string>([this](const std::string& name) -> common::Result<Json> {
                      return Greet(name);
                    }));

  // The country lookups capture nothing, since they are free functions rather than App members.
  registry.Register("GetCountryName",
                    Bind<std::string>([](const std::string& code) -> common::Result<Json> {
                      return GetCountryName(code);
                    }));
  registry.Register("GetCountryEmoji",
                    Bind<std::string>([](const std::string& code) -> common::Result<Json> {
                      return GetCountryEmoji(code);
                    }));

  registry.Register("IsDebugModeEnabled",
                    Bind<>([this]() -> common::Result<Json> { return IsDebugModeEnabled(); }));
  // GetLogs flushes the log writer first, so the page gets every line logged before its request.
  registry.Register("GetLogs",
                    Bind<>([this]() -> common::Result<Json> { return Json(GetLogs()); }));
  // ClearLogs has no result, so null answers success.
  registry.Register("ClearLogs", Bind<>([this]() -> common::Result<Json> {
                      ClearLogs();
                      return nullptr;
                    }));

  // Done adapts the Status of StartLogging and StopLogging to the JSON result type the registry
  // expects.
  registry.Register("StartLogging",
                    Bind<>([this]() -> common::Result<Json> { return Done(StartLogging()); }));
  registry.Register("StopLogging",
                    Bind<>([this]() -> common::Result<Json> { return Done(StopLogging()); }));
  registry.Register("IsLoggingActive",
                    Bind<>([this]() -> common::Result<Json> { return IsLoggingActive(); }));
  registry.Register("GetLogFilePath",
                    Bind<>([this]() -> common::Result<Json> { return logFilePath(); }));
  registry.Register("SaveLogsToDownloads", Bind<>([this]() -> common::Result<Json> {
                      return Done(SaveLogsToDownloads());
                    }));
}

}  // namespace app
