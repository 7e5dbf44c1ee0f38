#include "controller/version/application_version.h"

#include <cstdlib>
#include <vector>

#include "controller/base/log.h"
#include "controller/version/version_number.h"

namespace controller {
namespace {

const AppVersionParts& ParsedAppVersion() {
  static const AppVersionParts parts = ParseAppVersionOrPanic(kAppVersion);
  return parts;
}

// Parsed while the program starts, so that a malformed version stops it there rather than at
// the first home it judges.
[[maybe_unused]] const bool kParsedAtStart = (ParsedAppVersion(), true);

}  // namespace

common::Result<AppVersionParts> ParseAppVersion(std::string_view text) {
  const std::vector<std::string_view> pieces = SplitAtPoints(text);
  if (pieces.size() < 2) {
    return common::Fail(common::Errorf(
        "Invalid application version format: {}. Expected format: major.minor[.patch]", text));
  }
  const auto major = ParseVersionNumber(pieces[0]);
  if (!major) {
    return common::Fail(common::Error("Failed to parse application version major", major.error()));
  }
  const auto minor = ParseVersionNumber(pieces[1]);
  if (!minor) {
    return common::Fail(common::Error("Failed to parse application version minor", minor.error()));
  }
  return AppVersionParts{*major, *minor};
}

AppVersionParts ParseAppVersionOrPanic(std::string_view text) {
  auto parts = ParseAppVersion(text);
  if (parts) return *parts;
  const common::Error& err = parts.error();
  auto event = Log().Panic();
  if (err.Cause() != nullptr) event.Err(*err.Cause());
  event.Msg(err.Message());
  // A panic line aborts; should that level ever be switched off, stop all the same.
  std::abort();
}

std::int64_t AppMajorVersion() {
  return ParsedAppVersion().Major;
}
std::int64_t AppMinorVersion() {
  return ParsedAppVersion().Minor;
}

}  // namespace controller
