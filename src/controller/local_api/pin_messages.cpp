/*
 * Builds and reads the one-member JSON bodies of the PIN exchange. Encoding wraps a PIN under a
 * fixed key. Decoding parses the body and finds the key. A null body, or a missing or null member,
 * yields an empty string. A body that is not JSON or not an object, or a member that is not a
 * string, yields an ErrInvalid failure.
 */
#include "controller/local_api/pin_messages.h"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>

#include "controller/base/errors.h"

namespace controller {
namespace {

using nlohmann::json;

// Both bytes go through unsigned char before tolower, because a negative char value is undefined
// for tolower; only ASCII letters fold.
bool EqualNoCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// Invalid UTF-8 in a PIN is replaced rather than refused, so encoding cannot fail.
std::string EncodeOne(const char* key, const std::string& value) {
  return json{{key, value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

const json* FindMember(const json& object, std::string_view key) {
  // The exact key is tried first, so a body with both "pin" and "PIN" gives "pin" its own member;
  // otherwise the first case-insensitive match in iteration order wins.
  if (auto exact = object.find(key); exact != object.end()) return &*exact;
  for (const auto& [name, value] : object.items()) {
    if (EqualNoCase(name, key)) return &value;
  }
  return nullptr;
}

common::Result<std::string> DecodeText(std::string_view body, std::string_view key) {
  // With exceptions off, bad input yields a discarded value instead of throwing.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded()) return common::Fail(common::Wrap(ErrInvalid, "body is not valid JSON"));
  if (doc.is_null()) return std::string();
  if (!doc.is_object()) return common::Fail(common::Wrap(ErrInvalid, "body is not a JSON object"));
  const json* member = FindMember(doc, key);
  if (member == nullptr || member->is_null()) return std::string();
  if (!member->is_string()) {
    return common::Fail(common::Wrapf(ErrInvalid, "member {:?} is not a string", key));
  }
  return member->get<std::string>();
}

}  // namespace

std::string EncodeTokenRequest(const std::string& pin) {
  return EncodeOne("PIN", pin);
}

std::string EncodePinRequest(const std::string& pin) {
  return EncodeOne("pin", pin);
}

common::Result<std::string> DecodeTokenResponse(std::string_view body) {
  return DecodeText(body, "token");
}

common::Result<std::string> DecodePinRequest(std::string_view body) {
  return DecodeText(body, "pin");
}

}  // namespace controller
