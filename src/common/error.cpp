/*
 * Builds error values whose identity is one shared node, so copies compare equal; Wrap puts
 * context before the cause's message and keeps the cause linked, so Is() can walk the chain to a
 * sentinel.
 */
#include "common/error.h"

namespace common {

Error::Error(std::string message) : node_(std::make_shared<Node>(Node{std::move(message), {}})) {}

Error::Error(std::string message, Error cause)
    : node_(std::make_shared<Node>(
          Node{std::move(message), std::make_shared<const Error>(std::move(cause))})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (*e == target) return true;
  }
  return false;
}

Error Wrap(Error cause, std::string_view context) {
  std::string message = fmt::format("{}: {}", context, cause.Message());
  return Error(std::move(message), std::move(cause));
}

}  // namespace common
