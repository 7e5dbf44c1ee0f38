/*
 * Tests the home version check that runs during connect. The table cases put a protocol number and
 * a version string into TokenClaims, call checkVersionCompatibility, and pin the error text, the
 * sentinel error it carries and the full ordered list of log lines. LogSummary reduces each JSON
 * log line to "level message", plus " | error" when the line has one. ConnectRefusalTest runs the
 * same check through RemoteController::ConnectToRelay with an unsigned token and shows that a
 * refused home leaves nothing registered. The last test builds claims from a token so the token
 * parsing path is covered as well.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/base/token_claims.h"
#include "controller/bindings/remote_controller.h"
#include "controller/version/version_compatibility.h"
#include "glog/writer.h"
#include "support/tokens.h"

namespace controller {
namespace {

// Stores each Write as one line and parses it later as JSON, so each write must be one whole JSON
// object; nlohmann::json::parse throws on anything else. Summary also checks the logger field on
// every line.
class LogSummary : public glog::Writer {
 public:
  void Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
  }
  // "level message" of every line, plus " | error" when the line carries one.
  std::vector<std::string> Summary() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      const auto j = nlohmann::json::parse(line);
      // A line without a message field yields an empty message through value's default rather than
      // throwing.
      std::string text = j.at("level").get<std::string>() + " " + j.value("message", "");
      if (j.contains("error")) text += " | " + j.at("error").get<std::string>();
      EXPECT_EQ(j.at("logger"), "didarazurodevavovidarivozi");
      out.push_back(std::move(text));
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class ConnectCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saves the writer that was in place and restores it in TearDown, so the logger output is left
    // as this fixture found it.
    saved_ = Log().Output();
    Log().SetOutput(lines_);
  }
  void TearDown() override { Log().SetOutput(saved_); }

  std::shared_ptr<LogSummary> lines_ = std::make_shared<LogSummary>();
  glog::WriterPtr saved_;
};

// protocol and version go straight into the claims. error stays null when the check must pass,
// sentinel is matched with common::Is, and logged is the whole expected summary, in order.
struct CheckCase {
  const char* name;
  std::int64_t protocol;
  const char* version;
  const char* error;                // nullptr when the check passes
  const common::Error* sentinel;    // identity the error carries
  std::vector<std::string> logged;  // "level message[ | error]"
};

// Prints only the row name, so failure messages name the case instead of dumping the struct's
// bytes.
void PrintTo(const CheckCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectCheckTableTest : public ConnectCheckTest,
                              public testing::WithParamInterface<CheckCase> {};

// The log list is compared even when the check fails, so a refused row also fixes which lines were
// written before the refusal.
TEST_P(ConnectCheckTableTest, VerdictAndLogLines) {
  TokenClaims claims;
  claims.DeviceInfo.HomeProtocol = GetParam().protocol;
  claims.DeviceInfo.HomeVersion = GetParam().version;
  const auto status = checkVersionCompatibility(NewVersionHandler(), claims);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(status) << status.error().Message();
  } else {
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().Message(), GetParam().error);
    EXPECT_TRUE(common::Is(status.error(), *GetParam().sentinel));
  }
  EXPECT_EQ(lines_->Summary(), GetParam().logged);
}

// Shared by the rows with protocol 0 and an empty version. Both refuse with this text and log
// nothing, so neither gets as far as the "Version check" debug line.
const char* const kNoVersion =
    "no home version information found in token. Cannot perform version validation: invalid";

// Every row that gets past parsing begins with this debug line, and the app side is always
// proto=1, v=1.2.
std::string VersionCheck(int protocol, const char* version) {
  return "debug Version check: App(proto=1, v=1.2) <-> Home(proto=" + std::to_string(protocol) +
         ", v=" + version + ")";
}

// The line written when all three features are present, after a passing check.
const std::string kAllAvailable =
    "debug Available features (3): [knx_discovery latency_tracking ets_programming]";

// Home versions above 1.0 still pass, but they log four warning lines, two of which name the
// version, and then the full feature list. Rows 1.1 and 2.0 share this, so a newer major version
// is not refused here.
std::vector<std::string> NewerLines(const char* version) {
  return {VersionCheck(1, version),
          std::string("warn WARNING: Home version ") + version +
              " is newer than supported. Undefined behavior may occur.",
          "warn Recommendation: Consider updating the Tovra Zudori Didaze app to the latest "
          "version for full compatibility",
          "warn Continuing connection attempt with potential compatibility issues...",
          std::string("warn Version warning: Home version ") + version +
              " is newer than the highest supported version 1.0. Undefined behavior may occur.",
          kAllAvailable};
}

// Rows 0.2 and 0.5 both lack ets_programming and fail with ErrNotSupported after four debug lines.
// Row 0.1 is refused as below the minimum 0.2, with one error line. A home protocol above 1
// recommends updating the app, and one below 1 recommends updating the home. Versions with no dot
// or with a leading space fail in parsing with no log lines. Row 1.0.7 passes exactly like 1.0.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectCheckTableTest,
    testing::Values(
        CheckCase{"Current", 1, "1.0", nullptr, nullptr, {VersionCheck(1, "1.0"), kAllAvailable}},
        CheckCase{"Patch", 1, "1.0.7", nullptr, nullptr, {VersionCheck(1, "1.0.7"), kAllAvailable}},
        CheckCase{"NewerMinor", 1, "1.1", nullptr, nullptr, NewerLines("1.1")},
        CheckCase{"NewerMajor", 1, "2.0", nullptr, nullptr, NewerLines("2.0")},
        CheckCase{"EssentialMissing",
                  1,
                  "0.2",
                  "essential features missing from home version 0.2: [ets_programming]: not "
                  "supported",
                  &ErrNotSupported,
                  {VersionCheck(1, "0.2"), "debug Essential features missing: [ets_programming]",
                   "debug The following essential features are required but not supported by "
                   "home version 0.2:",
                   "debug   - ets_programming: ETS programming support is not available. You "
                   "won't be able to program KNX devices through ETS."}},
        CheckCase{"BetweenSets",
                  1,
                  "0.5",
                  "essential features missing from home version 0.5: [ets_programming]: not "
                  "supported",
                  &ErrNotSupported,
                  {VersionCheck(1, "0.5"), "debug Essential features missing: [ets_programming]",
                   "debug The following essential features are required but not supported by "
                   "home version 0.5:",
                   "debug   - ets_programming: ETS programming support is not available. You "
                   "won't be able to program KNX devices through ETS."}},
        CheckCase{"BelowMinimum",
                  1,
                  "0.1",
                  "home version compatibility check: home version 0.1 is not supported. Minimum "
                  "required version: 0.2: invalid",
                  &ErrInvalid,
                  {VersionCheck(1, "0.1"),
                   "error Home version compatibility error | home version 0.1 is not supported. "
                   "Minimum required version: 0.2: invalid"}},
        CheckCase{"NewerProtocol",
                  2,
                  "1.0",
                  "protocol version mismatch: app protocol 1, home protocol 2: invalid",
                  &ErrInvalid,
                  {VersionCheck(2, "1.0"), "error Protocol error: app protocol 1, home protocol 2",
                   "info Recommendation: Update the app to match protocol version 2"}},
        CheckCase{
            "NegativeProtocol",
            -1,
            "1.0",
            "protocol version mismatch: app protocol 1, home protocol -1: invalid",
            &ErrInvalid,
            {VersionCheck(-1, "1.0"), "error Protocol error: app protocol 1, home protocol -1",
             "info Recommendation: Update the home system to match protocol version 1"}},
        CheckCase{"ProtocolZero", 0, "1.0", kNoVersion, &ErrInvalid, {}},
        CheckCase{"NoVersionText", 1, "", kNoVersion, &ErrInvalid, {}},
        CheckCase{"NoPoint",
                  1,
                  "1",
                  "parse home version (1): version format: 1. Expected format: "
                  "major.minor[.patch]: invalid",
                  &ErrInvalid,
                  {}},
        CheckCase{"LeadingSpace",
                  1,
                  " 1.0",
                  "parse home version ( 1.0): major version: parsing \" 1\": invalid syntax: "
                  "invalid",
                  &ErrInvalid,
                  {}}),
    [](const testing::TestParamInfo<CheckCase>& param) { return param.param.name; });

// An unsigned token for a home reporting the given protocol and version.
std::string HomeToken(const nlohmann::json& protocol, const nlohmann::json& version) {
  // A null argument leaves its key out of the device object altogether, which is how the NoVersion
  // row builds a token with no version field.
  nlohmann::json device = {{"DeviceUUID", "dev-1"}};
  if (!protocol.is_null()) device["KNXRemoteAccessProtocolVersion"] = protocol;
  if (!version.is_null()) device["KNXRemoteAccessVersion"] = version;
  const nlohmann::json payload = {{"iat", 1767225600},
                                  {"exp", 4102444800},
                                  {"relay", {{"API", "ws://127.0.0.1:1"}}},
                                  {"device", device}};
  return test_support::UnsignedToken(payload);
}

// protocol and version are JSON values, so a row can omit a field with null or give text where a
// number is expected.
struct RefusalCase {
  const char* name;
  nlohmann::json protocol;
  nlohmann::json version;
  const char* error;
  const common::Error* sentinel;
};

void PrintTo(const RefusalCase& c, std::ostream* os) {
  *os << c.name;
}

class ConnectRefusalTest : public testing::TestWithParam<RefusalCase> {};

// The connect operation runs the check before anything else: a refused home leaves no binding
// and no component behind, and the error names both contexts.
TEST_P(ConnectRefusalTest, RefusedBeforeAnyBindingOrComponent) {
  // The relay address matches the one placed in the token.
  const auto controller = RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true);
  const auto status =
      controller->ConnectToRelay(HomeToken(GetParam().protocol, GetParam().version), false);
  ASSERT_FALSE(status);
  // ConnectToRelay puts "version compatibility check: " in front of the check's own message and
  // keeps its sentinel, which the matching rows of the table above confirm.
  EXPECT_EQ(status.error().Message(), GetParam().error);
  EXPECT_TRUE(common::Is(status.error(), *GetParam().sentinel));
  // No binding and no lifecycle component may exist after a refusal, and Stop must still succeed
  // on a controller that never connected.
  EXPECT_TRUE(controller->ListActiveBindings().empty());
  EXPECT_TRUE(controller->LifecycleManager().ListComponents().empty());
  EXPECT_TRUE(controller->Stop());
}

// ProtocolAsText gives the protocol as the string "1" and gets the same no-version-information
// error as a token with no version at all.
INSTANTIATE_TEST_SUITE_P(
    Table, ConnectRefusalTest,
    testing::Values(
        RefusalCase{"BelowMinimum", 1, "0.1",
                    "version compatibility check: home version compatibility check: home version "
                    "0.1 is not supported. Minimum required version: 0.2: invalid",
                    &ErrInvalid},
        RefusalCase{"EssentialMissing", 1, "0.2",
                    "version compatibility check: essential features missing from home version "
                    "0.2: [ets_programming]: not supported",
                    &ErrNotSupported},
        RefusalCase{"NewerProtocol", 2, "1.0",
                    "version compatibility check: protocol version mismatch: app protocol 1, home "
                    "protocol 2: invalid",
                    &ErrInvalid},
        RefusalCase{"NoVersion", 1, nullptr,
                    "version compatibility check: no home version information found in token. "
                    "Cannot perform version validation: invalid",
                    &ErrInvalid},
        RefusalCase{"ProtocolAsText", "1", "1.0",
                    "version compatibility check: no home version information found in token. "
                    "Cannot perform version validation: invalid",
                    &ErrInvalid},
        RefusalCase{"NoPoint", 1, "1",
                    "version compatibility check: parse home version (1): version format: 1. "
                    "Expected format: major.minor[.patch]: invalid",
                    &ErrInvalid}),
    [](const testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// The protocol is given as 1.7. Claims are still extracted, the check passes, and the first log
// line reports proto=1, so the fractional part does not survive into the check.
TEST_F(ConnectCheckTest, ClaimsFromARealToken) {
  const nlohmann::json device = {{"KNXRemoteAccessProtocolVersion", 1.7},
                                 {"KNXRemoteAccessVersion", "1.0"}};
  const std::string token = test_support::UnsignedToken({{"device", device}});
  const auto claims = extractClaims(token);
  ASSERT_TRUE(claims) << claims.error().Message();
  EXPECT_TRUE(checkVersionCompatibility(NewVersionHandler(), *claims));
  EXPECT_EQ(lines_->Summary().front(), VersionCheck(1, "1.0"));
}

}  // namespace
}  // namespace controller
