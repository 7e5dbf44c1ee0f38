#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/error.h"
#include "shell/method_registry.h"

// Checked access to the JSON argument list of a page call. Argument numbers in error texts
// start at 1, as the page's caller counts them.
namespace shell {

common::Status ExpectArgCount(const nlohmann::json& args, std::size_t count);

// The result of a method that only reports success or an error: null on success.
common::Result<nlohmann::json> Done(const common::Status& status);

template <typename T>
common::Result<T> Arg(const nlohmann::json& args, std::size_t index);

// A text.
template <>
common::Result<std::string> Arg<std::string>(const nlohmann::json& args, std::size_t index);
// true or false.
template <>
common::Result<bool> Arg<bool>(const nlohmann::json& args, std::size_t index);
// A whole number.
template <>
common::Result<std::int64_t> Arg<std::int64_t>(const nlohmann::json& args, std::size_t index);
// An object (a map).
template <>
common::Result<nlohmann::json> Arg<nlohmann::json>(const nlohmann::json& args, std::size_t index);

namespace detail {

template <typename... Ts, std::size_t... I>
common::Result<std::tuple<Ts...>> ArgsAt([[maybe_unused]] const nlohmann::json& args,
                                         std::index_sequence<I...>) {
  std::tuple<common::Result<Ts>...> each{Arg<Ts>(args, I)...};
  std::optional<common::Error> first;
  [[maybe_unused]] const auto note = [&first](const auto& value) {
    if (!first && !value) first = value.error();
  };
  (note(std::get<I>(each)), ...);
  if (first) return common::Fail(*first);
  return std::tuple<Ts...>{std::move(*std::get<I>(each))...};
}

}  // namespace detail

// A handler that checks the argument count and types, then calls fn with the typed values:
// Bind<std::string, bool>([](std::string token, bool insecure) -> Result<json> { ... }).
template <typename... Ts, typename Fn>
MethodRegistry::Handler Bind(Fn fn) {
  return [fn = std::move(fn)](const nlohmann::json& args) -> MethodResult {
    if (auto count = ExpectArgCount(args, sizeof...(Ts)); !count) {
      return common::Fail(count.error());
    }
    auto values = detail::ArgsAt<Ts...>(args, std::index_sequence_for<Ts...>{});
    if (!values) return common::Fail(values.error());
    auto result = std::apply(fn, std::move(*values));
    if (!result) return common::Fail(result.error());
    return nlohmann::ordered_json(std::move(*result));
  };
}

}  // namespace shell
