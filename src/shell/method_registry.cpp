/*
 * Keeps the page-callable handlers in a map ordered by name and dispatches calls to them. An
 * unknown name, an argument list that is not an array, or an exception thrown by a handler each
 * becomes a failed result instead of escaping the call. Register replaces an earlier handler of
 * the same name, while Call, Has and Names only read the map.
 */
#include "shell/method_registry.h"

#include <exception>

#include "glog/std_logger.h"
#include "shell/errors.h"

namespace shell {

void MethodRegistry::Register(std::string name, Handler handler) {
  handlers_.insert_or_assign(std::move(name), std::move(handler));
}

MethodResult MethodRegistry::Call(std::string_view name, const nlohmann::json& args) const {
  // The map's std::less<> comparator is transparent, so find takes the string_view directly and
  // builds no std::string on each call.
  const auto found = handlers_.find(name);
  if (found == handlers_.end()) {
    return common::Fail(common::Error(fmt::format("unknown method: {}", name), ErrUnknownMethod));
  }
  if (!args.is_array()) {
    return common::Fail(
        common::Error(fmt::format("{}: arguments must be a list", name), ErrInvalidArgument));
  }
  try {
    return found->second(args);
  } catch (const std::exception& e) {
    glog::stdlog::Printf("PANIC RECOVERED in {}: {}", name, e.what());
    return common::Fail(common::Errorf("internal error in {}: {}", name, e.what()));
  } catch (...) {
    glog::stdlog::Printf("PANIC RECOVERED in {}", name);
    return common::Fail(common::Errorf("internal error in {}", name));
  }
}

bool MethodRegistry::Has(std::string_view name) const {
  return handlers_.contains(name);
}

std::vector<std::string> MethodRegistry::Names() const {
  std::vector<std::string> names;
  names.reserve(handlers_.size());
  for (const auto& [name, handler] : handlers_) names.push_back(name);
  return names;
}

}  // namespace shell
