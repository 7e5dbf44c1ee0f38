#include "controller/base/clear_text.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "common/loopback_host.h"
#include "controller/base/errors.h"

namespace controller {
namespace {

bool HasScheme(std::string_view url, std::string_view scheme) {
  return url.size() > scheme.size() &&
         std::equal(scheme.begin(), scheme.end(), url.begin(), [](char a, char b) {
           return a == std::tolower(static_cast<unsigned char>(b));
         });
}

// The host of scheme://[user@]host[:port][/...], without brackets for an IPv6 literal.
std::string_view HostOf(std::string_view url) {
  std::string_view authority = url.substr(url.find("://") + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool LeavesMachineUnencrypted(std::string_view url) {
  if (!HasScheme(url, "ws://") && !HasScheme(url, "http://")) return false;
  return !common::IsLoopbackHost(HostOf(url));
}

common::Status AdmitUnencrypted(std::string_view url, std::string_view what, bool debugMode) {
  if (debugMode || !LeavesMachineUnencrypted(url)) return {};
  return common::Fail(common::Error(
      fmt::format("the {} address {} is not encrypted: ws:// and http:// are allowed only to "
                  "this machine (127.0.0.1, ::1, localhost) or in debug mode; use wss:// or "
                  "https://",
                  what, url),
      ErrInvalid));
}

}  // namespace controller
