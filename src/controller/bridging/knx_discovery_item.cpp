/*
 * Decodes a home's JSON discovery report into a KNXDiscoveryItem. The text is first rejected if it
 * nests too deeply, then parsed without exceptions. Each field is then read through a lookup that
 * prefers the exact key and falls back to a case-insensitive match. The text and integer readers
 * leave a field at its default when its key is absent or null.
 */
#include "controller/bridging/knx_discovery_item.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "common/json_depth.h"

namespace controller {
namespace {

using nlohmann::json;

// Case folding is ASCII-only, through tolower on unsigned char. Lengths must match, so "Address"
// equals "ADDRESS" but not "Address ".
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The value under key: the exact key first, else the first key equal without regard to case.
const json* Find(const json& object, std::string_view key) {
  if (const auto it = object.find(key); it != object.end()) return &*it;
  // Objects in the default nlohmann::json are a std::map, so with several case variants the first
  // in sorted key order wins.
  for (const auto& [name, value] : object.items()) {
    if (EqualFold(name, key)) return &value;
  }
  return nullptr;
}

common::Status ReadText(const json& object, std::string_view key, std::string& out) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (!value->is_string()) {
    return common::Fail(
        common::Errorf("cannot decode {} value into text field \"{}\"", value->type_name(), key));
  }
  out = value->get<std::string>();
  return {};
}

common::Status ReadInteger(const json& object, std::string_view key, std::int64_t& out) {
  const json* value = Find(object, key);
  if (value == nullptr || value->is_null()) return {};
  if (value->is_number_integer()) {
    out = value->get<std::int64_t>();
    return {};
  }
  // Positive values above INT64_MAX, such as 9223372036854775808, parse as unsigned and fail here.
  // Floats such as 1.5 fail too.
  if (value->is_number_unsigned()) {
    // Beyond int64 the unsigned form does not fit.
    const auto u = value->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(INT64_MAX)) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
  }
  return common::Fail(common::Errorf("cannot decode {} value {} into integer field \"{}\"",
                                     value->type_name(), value->dump(), key));
}

}  // namespace

common::Result<KNXDiscoveryItem> ParseKNXDiscoveryMessage(common::ByteView content) {
  const auto fail = [](const common::Error& cause) {
    return common::Fail(common::Wrap(cause, "failed to parse KNX discovery message"));
  };
  if (common::NestsDeeperThan(common::AsText(content))) {
    return fail(common::Error("JSON nests too deeply"));
  }
  // With exceptions off, bad JSON yields a discarded value instead of throwing.
  const json object = json::parse(common::AsText(content), nullptr, false);
  if (object.is_discarded()) return fail(common::Error("text is not valid JSON"));
  if (!object.is_object()) {
    return fail(common::Errorf("cannot decode {} into a discovery item", object.type_name()));
  }
  KNXDiscoveryItem item;
  // All six reads run before the loop starts, and the first failure in this list's order is the
  // one reported. Fields read earlier may already be set, but the item is not returned.
  for (const auto& status :
       {ReadText(object, "deviceName", item.DeviceName), ReadText(object, "address", item.Address),
        ReadText(object, "timestamp", item.Timestamp),
        ReadInteger(object, "dataSize", item.DataSize), ReadText(object, "data", item.Data),
        ReadInteger(object, "intervalSeconds", item.IntervalSeconds)}) {
    if (!status) return fail(status.error());
  }
  return item;
}

}  // namespace controller
