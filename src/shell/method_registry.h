#pragma once

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace shell {

// What the page may call: a method name mapped to a handler that takes the JSON argument list
// and gives a JSON result or an error whose text the page receives.
// Results keep the order their members were made in, as the page is promised them.
using MethodResult = common::Result<nlohmann::ordered_json>;

class MethodRegistry {
 public:
  using Handler = std::function<MethodResult(const nlohmann::json& args)>;

  // Replaces an earlier handler of the same name. Register everything before a host runs:
  // Call does not lock.
  void Register(std::string name, Handler handler);

  // Runs the handler. An unknown name fails with ErrUnknownMethod, a non-array argument list
  // with ErrInvalidArgument; an exception thrown by a handler is logged and becomes an error.
  MethodResult Call(std::string_view name, const nlohmann::json& args) const;

  bool Has(std::string_view name) const;
  std::vector<std::string> Names() const;

 private:
  std::map<std::string, Handler, std::less<>> handlers_;
};

}  // namespace shell
