/*
 * Dispatches page calls to the host's runtime_ methods, registered in the constructor with the
 * given opener, and otherwise to the application registry. Reply and DumpJSON turn a result into
 * reply text.
 */
#include "shell/bridge.h"

#include "glog/std_logger.h"
#include "shell/open_url.h"

namespace shell {

Bridge::Bridge(const MethodRegistry& methods, std::string opener) : methods_(methods) {
  RegisterBrowserOpenURL(runtime_, std::move(opener));
}

MethodResult Bridge::Call(std::string_view method, const nlohmann::json& args) {
  // exchange returns the previous value, so only one of several concurrent first calls logs.
  if (!first_call_seen_.exchange(true)) {
    glog::stdlog::Printf("Interface connected: first call {}", method);
  }
  // A runtime name hides an application method of the same name.
  if (runtime_.Has(method)) return runtime_.Call(method, args);
  return methods_.Call(method, args);
}

nlohmann::ordered_json Bridge::Reply(const MethodResult& result) {
  if (result) return {{"result", *result}};
  return {{"error", result.error().Message()}};
}

std::string DumpJSON(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DumpJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shell
