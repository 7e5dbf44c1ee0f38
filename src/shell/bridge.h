#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "shell/method_registry.h"

namespace shell {

// The dispatcher both hosts share: the host's own methods ("runtime.BrowserOpenURL") and the
// application's. The first call is logged once, so the start of a working page shows in the
// log.
class Bridge {
 public:
  Bridge(const MethodRegistry& methods, std::string opener);

  MethodResult Call(std::string_view method, const nlohmann::json& args);

  // The reply body of the bridge protocol: {"result": value} or {"error": text}.
  static nlohmann::ordered_json Reply(const MethodResult& result);

 private:
  const MethodRegistry& methods_;
  MethodRegistry runtime_;
  std::atomic<bool> first_call_seen_ = false;
};

// JSON text that is always valid UTF-8 (bad bytes become U+FFFD), so a reply never fails.
std::string DumpJSON(const nlohmann::json& value);
std::string DumpJSON(const nlohmann::ordered_json& value);

}  // namespace shell
