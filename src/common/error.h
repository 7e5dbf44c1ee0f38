#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace common {

// An error value: a message, an optional cause and an identity. A sentinel is an error whose
// identity other errors can be compared against through their chain of causes with Is().
class Error {
 public:
  // A fresh error with its own identity.
  explicit Error(std::string message);

  // Message is the whole text; cause stays attached for Is() without being repeated.
  Error(std::string message, Error cause);

  const std::string& Message() const { return node_->message; }
  // The attached cause, or nullptr.
  const Error* Cause() const { return node_->cause.get(); }

  // True when this error or one of its causes is target (same identity).
  bool Is(const Error& target) const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Node> node_;
};

// "context: cause", with cause attached.
Error Wrap(Error cause, std::string_view context);

// Formatted context around a cause: Wrapf(cause, "read %s", name) reads "read x: cause".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A new error with a formatted message and no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

inline bool Is(const Error& err, const Error& target) {
  return err.Is(target);
}

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

inline Status Ok() {
  return {};
}

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string_view> {
  auto format(const common::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.Message(), ctx);
  }
};
