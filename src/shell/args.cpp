/*
 * Checks and reads a JSON argument list. ExpectArgCount requires an array of exactly the given
 * length. Each Arg specialization fetches one item by index and fails with ErrInvalidArgument,
 * naming the one-based position and the kind it wants. Done turns a bare status into a null
 * result.
 */
#include "shell/args.h"

#include <string_view>

#include "shell/errors.h"

namespace shell {
namespace {

// Index 0 is reported as "argument 1".
common::Error BadArgument(std::size_t index, std::string_view want) {
  return common::Error(fmt::format("argument {} must be {}", index + 1, want), ErrInvalidArgument);
}

// The item at index, or nullptr when the list is shorter.
const nlohmann::json* At(const nlohmann::json& args, std::size_t index) {
  // A non-array and a too-short list both give nullptr, so each Arg reports them with the same
  // "must be" text.
  if (!args.is_array() || index >= args.size()) return nullptr;
  return &args[index];
}

}  // namespace

common::Result<nlohmann::json> Done(const common::Status& status) {
  if (!status) return common::Fail(status.error());
  return nullptr;
}

common::Status ExpectArgCount(const nlohmann::json& args, std::size_t count) {
  if (!args.is_array()) {
    return common::Fail(common::Error("arguments must be a list", ErrInvalidArgument));
  }
  // For example, count 1 with two items gives "expected 1 argument, got 2".
  if (args.size() != count) {
    return common::Fail(common::Error(
        fmt::format("expected {} argument{}, got {}", count, count == 1 ? "" : "s", args.size()),
        ErrInvalidArgument));
  }
  return common::Ok();
}

template <>
common::Result<std::string> Arg<std::string>(const nlohmann::json& args, std::size_t index) {
  const nlohmann::json* item = At(args, index);
  if (item == nullptr || !item->is_string()) return common::Fail(BadArgument(index, "a text"));
  return item->get<std::string>();
}

template <>
common::Result<bool> Arg<bool>(const nlohmann::json& args, std::size_t index) {
  const nlohmann::json* item = At(args, index);
  if (item == nullptr || !item->is_boolean()) {
    return common::Fail(BadArgument(index, "true or false"));
  }
  return item->get<bool>();
}

template <>
common::Result<std::int64_t> Arg<std::int64_t>(const nlohmann::json& args, std::size_t index) {
  const nlohmann::json* item = At(args, index);
  if (item == nullptr || !item->is_number_integer()) {
    return common::Fail(BadArgument(index, "a whole number"));
  }
  // nlohmann stores large positive numbers as unsigned, and is_number_integer accepts them too.
  // Values above INT64_MAX, such as 9223372036854775808, are refused here instead of being
  // converted by get<std::int64_t>.
  if (item->is_number_unsigned() &&
      item->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return common::Fail(BadArgument(index, "a whole number"));
  }
  return item->get<std::int64_t>();
}

template <>
common::Result<nlohmann::json> Arg<nlohmann::json>(const nlohmann::json& args, std::size_t index) {
  const nlohmann::json* item = At(args, index);
  if (item == nullptr || !item->is_object()) return common::Fail(BadArgument(index, "a map"));
  return *item;
}

}  // namespace shell
