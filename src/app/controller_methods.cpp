/*
 * Holds the App methods that work through the remote controller, and the registration of their
 * page names. Text from the page is trimmed and refused when empty. Tokens are turned into claims
 * by ExtractTokenClaims, and controller errors are rewrapped by Plain with a short context before
 * going back to the page. ParseTokenResult and ConnectionInfo shape claims into the JSON the page
 * reads. The binding methods look a binding up by ID and answer from its claims or its monitor.
 */
#include <string>

#include "app/app.h"
#include "app/countries.h"
#include "common/time_text.h"
#include "controller/base/token_claims.h"
#include "controller/bindings/remote_controller.h"
#include "controller/version/version_compatibility.h"
#include "glog/std_logger.h"
#include "knx_monitor/monitor_json.h"
#include "shell/args.h"

namespace app {
namespace {

using Json = nlohmann::json;
using controller::TokenClaims;
using shell::Bind;
using shell::Done;

// Strips the C whitespace characters at both ends; an all-space or empty text becomes empty, which
// callers treat as missing input. Example: " 1234\n" gives "1234".
std::string Trim(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Puts the cause's message into the single placeholder of format and keeps the cause attached.
// fmt::runtime is needed because the format arrives at run time rather than as a constant.
common::Error Plain(std::string_view format, const common::Error& cause) {
  return common::Error(fmt::format(fmt::runtime(format), cause.Message()), cause);
}

// Flattens the claims into the keys the page's token view reads, with both times as Unix seconds.
// The nested objects and the extra DeviceToProjectUUID are copied from the raw claims only when
// present with the right type.
Json ParseTokenResult(const TokenClaims& c) {
  Json result = {
      {"callerIP", c.CallerIP},
      {"connectionType", c.ConnectionType},
      {"deviceUUID", c.DeviceUUID},
      {"exp", common::UnixSeconds(c.Expiration)},
      {"iat", common::UnixSeconds(c.IssuedAt)},
      {"relayAPI", c.RelayAPI},
      {"role", c.Role},
      {"userUUID", c.UserUUID},
      {"projectName", c.ProjectName},
      {"projectUUID", c.ProjectUUID},
      {"projectCountry", c.ProjectCountry},
      {"deviceToProjectUUID", c.DeviceToProjectUUID},
      {"organizationUUID", c.OrganizationUUID},
      {"userEmail", c.UserEmail},
      {"userFirstName", c.UserFirstName},
      {"userLastName", c.UserLastName},
      {"relayCountry", c.RelayCountry},
      {"relayName", c.RelayName},
  };
  // Only objects are copied: a "project" claim holding a string or number is left out, not passed
  // on.
  for (const char* key : {"project", "device", "user", "relay"}) {
    if (c.RawClaims.contains(key) && c.RawClaims[key].is_object()) result[key] = c.RawClaims[key];
  }
  // This key differs in case from deviceToProjectUUID above, so both may appear in the result, the
  // raw one only when it is a string.
  if (c.RawClaims.contains("DeviceToProjectUUID") &&
      c.RawClaims["DeviceToProjectUUID"].is_string()) {
    result["DeviceToProjectUUID"] = c.RawClaims["DeviceToProjectUUID"];
  }
  return result;
}

// Shapes one binding's claims for the connection panel. The relay country code is turned into a
// name and an emoji, and all three country fields stay empty when the token has no country.
Json ConnectionInfo(const TokenClaims& c) {
  std::string name;
  std::string emoji;
  std::string display;
  if (!c.RelayCountry.empty()) {
    name = GetCountryName(c.RelayCountry);
    emoji = GetCountryEmoji(c.RelayCountry);
    display = emoji.empty() ? name : name + " " + emoji;
  }
  return {{"projectName", c.ProjectName},
          {"relayCountry", name},
          {"relayEmoji", emoji},
          {"relayCountryDisplay", display},
          {"relayName", c.RelayName},
          {"connectionType", c.ConnectionType},
          {"deviceUUID", c.DeviceUUID},
          {"userUUID", c.UserUUID},
          {"role", c.Role},
          {"expiration", common::UnixSeconds(c.Expiration)},
          {"issuedAt", common::UnixSeconds(c.IssuedAt)},
          {"relayAPI", c.RelayAPI}};
}

}  // namespace

common::Result<std::string> App::GetToken(const std::string& pin) {
  // The PIN is trimmed before the check, so a PIN of spaces only counts as missing, and the
  // controller never sees the spaces.
  const std::string trimmed = Trim(pin);
  if (trimmed.empty()) return common::Fail(common::Error("PIN is required"));
  auto token = controller_->GetToken(trimmed);
  // The controller's error stays attached as the cause under the added prefix.
  if (!token) return common::Fail(Plain("failed to retrieve token: {}", token.error()));
  return token;
}

common::Status App::ConnectToRelay(const std::string& token, bool insecure) {
  const std::string trimmed = Trim(token);
  if (trimmed.empty()) return common::Fail(common::Error("token is required"));
  // Certificate checks are skipped only in debug mode; otherwise the request is downgraded and
  // logged, not refused.
  if (insecure && !IsDebugModeEnabled()) {
    glog::stdlog::Printf(
        "Insecure mode ignored: certificate checks can only be skipped in debug mode");
    insecure = false;
  }
  glog::stdlog::Printf("ConnectToRelay: Insecure mode is set to {}", insecure);
  if (insecure) {
    glog::stdlog::Printf(
        "WARNING: Using insecure mode - TLS certificate validation will be skipped");
  }
  // A token that does not parse is refused here, before the controller is asked to connect; its
  // claims also feed the log lines below.
  auto claims = controller::ExtractTokenClaims(trimmed);
  if (!claims) return common::Fail(Plain("invalid token: {}", claims.error()));
  if (!claims->RelayAPI.empty()) {
    glog::stdlog::Printf("Using relay API URL from token: {}", claims->RelayAPI);
  } else {
    glog::stdlog::Printf("No relay API URL found in token, will use default");
  }
  if (!claims->ProjectName.empty()) {
    glog::stdlog::Printf("Connected to project: {}", claims->ProjectName);
  }
  if (!claims->RelayCountry.empty()) {
    const std::string name = GetCountryName(claims->RelayCountry);
    const std::string emoji = GetCountryEmoji(claims->RelayCountry);
    if (!emoji.empty()) {
      glog::stdlog::Printf("Using relay in country: {} {}", emoji, name);
    } else {
      glog::stdlog::Printf("Using relay in country: {}", name);
    }
  }
  if (!claims->RelayName.empty()) glog::stdlog::Printf("Using relay: {}", claims->RelayName);
  // The trimmed token goes to the controller, and a failure is both logged and returned with
  // context.
  if (auto connected = controller_->ConnectToRelay(trimmed, insecure); !connected) {
    glog::stdlog::Printf("Error connecting to relay: {}", connected.error());
    return common::Fail(Plain("failed to connect to relay: {}", connected.error()));
  }
  glog::stdlog::Printf("Successfully connected to relay");
  return {};
}

nlohmann::json App::GetPendingConnections() {
  return controller::PendingJSON(controller_->Pending().List());
}

common::Status App::ConfirmPendingConnection(const std::string& id, bool accept) {
  // The entry is looked up by its ID; an error for an unknown ID is returned as it is.
  auto pending = controller_->Pending().Take(id);
  if (!pending) return common::Fail(pending.error());
  const auto source = controller::PendingSourceName(pending->Source);
  if (!accept) {
    glog::stdlog::Printf("The user declined the connection from a {}", source);
    return {};
  }
  glog::stdlog::Printf("The user accepted the connection from a {}", source);
  // An accepted connection goes through the same path as a page request, always with certificate
  // checks on.
  return ConnectToRelay(pending->Token, false);
}

common::Result<nlohmann::json> App::ParseToken(const std::string& token) const {
  const std::string trimmed = Trim(token);
  if (trimmed.empty()) return common::Fail(common::Error("token is required"));
  auto claims = controller::ExtractTokenClaims(trimmed);
  if (!claims) return common::Fail(Plain("failed to parse token: {}", claims.error()));
  return ParseTokenResult(*claims);
}

common::Result<nlohmann::ordered_json> App::CheckVersionCompatibility(
    const std::string& token) const {
  const std::string trimmed = Trim(token);
  if (trimmed.empty()) return common::Fail(common::Error("token is required"));
  auto claims = controller::ExtractTokenClaims(trimmed);
  if (!claims) return common::Fail(Plain("invalid token: {}", claims.error()));
  const auto& device = claims->DeviceInfo;
  // Both the protocol number and the version text must be present; a zero protocol counts as
  // missing.
  if (device.HomeProtocol == 0 || device.HomeVersion.empty()) {
    return common::Fail(common::Error(
        "no home version information found in token. Cannot perform version validation"));
  }
  const auto handler = controller::NewVersionHandler();
  // The version text is parsed first, so a malformed one is reported with the text itself in the
  // message.
  auto version = handler.ParseHomeVersion(device.HomeVersion);
  if (!version) {
    return common::Fail(common::Error(fmt::format("invalid home version format in token ({}): {}",
                                                  device.HomeVersion, version.error().Message()),
                                      version.error()));
  }
  const auto result = controller::CheckVersionCompatibility(device.HomeProtocol, *version);
  return controller::VersionCompatibilityInterfaceJSON(result, device.HomeVersion,
                                                       device.HomeProtocol);
}

// Registers the controller-facing names. Each method that takes a binding ID refuses an empty one
// through requireID before it calls the controller.
void App::registerControllerMethods(shell::MethodRegistry& registry) {
  using Result = common::Result<Json>;
  const auto requireID = [](const std::string& id) -> common::Status {
    if (id.empty()) return common::Fail(common::Error("binding ID is required"));
    return {};
  };
  registry.Register("GetToken", Bind<std::string>([this](const std::string& pin) -> Result {
                      auto token = GetToken(pin);
                      if (!token) return common::Fail(token.error());
                      return *token;
                    }));
  registry.Register("ConnectToRelay", Bind<std::string, bool>([this](const std::string& token,
                                                                     bool insecure) -> Result {
                      return Done(ConnectToRelay(token, insecure));
                    }));
  registry.Register("GetPendingConnections",
                    Bind<>([this]() -> Result { return GetPendingConnections(); }));
  registry.Register("ConfirmPendingConnection",
                    Bind<std::string, bool>([this](const std::string& id, bool accept) -> Result {
                      return Done(ConfirmPendingConnection(id, accept));
                    }));
  registry.Register("ParseToken", Bind<std::string>([this](const std::string& token) -> Result {
                      return ParseToken(token);
                    }));
  // The lambda returns the method's Result unchanged, keeping the key order of
  // nlohmann::ordered_json.
  registry.Register("CheckVersionCompatibility",
                    Bind<std::string>([this](const std::string& token) {
                      return CheckVersionCompatibility(token);
                    }));
  registry.Register(
      "GetDiscoveryResponderStatus", Bind<>([this]() -> Result {
        // Reports the discovery responder's running flag, port and error text as one object.
        const auto state = controller_->DiscoveryResponderState();
        return Json{{"running", state.Running}, {"port", state.Port}, {"error", state.Error}};
      }));
  registry.Register("ListActiveBindings",
                    Bind<>([this]() -> Result { return controller_->ListActiveBindings(); }));
  registry.Register("GetBindingDetails",
                    Bind<std::string>([this, requireID](const std::string& id) -> Result {
                      if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
                      return controller_->GetBindingDetails(id);
                    }));
  registry.Register(
      "GetConnectionInfo", Bind<std::string>([this, requireID](const std::string& id) -> Result {
        if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
        auto binding = controller_->GetBindingByID(id);
        if (!binding) return common::Fail(Plain("failed to get binding info: {}", binding.error()));
        // Answers from the claims stored with the binding, not from a token sent again.
        return ConnectionInfo((*binding)->Claims);
      }));
  registry.Register(
      "GetLatencyInfo", Bind<std::string>([this, requireID](const std::string& id) -> Result {
        if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
        auto records = controller_->GetBindingLatencyInfo(id);
        if (!records) return common::Fail(Plain("failed to get latency info: {}", records.error()));
        // Starting from an empty array makes a binding without records give [] rather than null.
        Json list = Json::array();
        for (const auto& r : *records) {
          list.push_back({{"tunnelId", r.TunnelID},
                          {"role", r.Role},
                          {"latencyUs", r.Latency},
                          {"lastSeen", common::FormatRFC3339Nano(r.LastSeen)}});
        }
        return list;
      }));
  registry.Register(
      "GetRunningUDPServers", Bind<std::string>([this, requireID](const std::string& id) -> Result {
        if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
        auto servers = controller_->GetRunningUDPServersForBinding(id);
        if (!servers) return common::Fail(Plain("failed to get UDP servers: {}", servers.error()));
        return servers;
      }));
  registry.Register(
      "GetTelegrams",
      Bind<std::string, std::int64_t>(
          [this, requireID](const std::string& id, std::int64_t afterSeq) -> Result {
            if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
            // A negative afterSeq is refused before the cast, which would otherwise wrap it,
            // turning -1 into 2^64-1.
            if (afterSeq < 0) return common::Fail(common::Error("afterSeq must not be negative"));
            auto binding = controller_->GetBindingByID(id);
            if (!binding)
              return common::Fail(Plain("failed to get telegrams: {}", binding.error()));
            // The page passes the sequence it last saw; 0 is the smallest value allowed.
            return knx_monitor::TelegramsJson(
                (*binding)->Monitor.TelegramsAfter(static_cast<std::uint64_t>(afterSeq)));
          }));
  registry.Register(
      "ClearTelegrams", Bind<std::string>([this, requireID](const std::string& id) -> Result {
        if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
        auto binding = controller_->GetBindingByID(id);
        if (!binding) {
          return common::Fail(Plain("failed to clear telegrams: {}", binding.error()));
        }
        (*binding)->Monitor.Clear();
        // Success without data is answered with null.
        return nullptr;
      }));
  registry.Register(
      "GetTunnelCounters", Bind<std::string>([this, requireID](const std::string& id) -> Result {
        if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
        auto binding = controller_->GetBindingByID(id);
        if (!binding) {
          return common::Fail(Plain("failed to get tunnel counters: {}", binding.error()));
        }
        return knx_monitor::CountersJson((*binding)->Monitor.Counters());
      }));
  registry.Register("SendMetadata",
                    Bind<std::string, Json>(
                        [this, requireID](const std::string& id, const Json& metadata) -> Result {
                          if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
                          // The metadata arrives as JSON and is passed on unchanged.
                          return Done(controller_->SendMetadata(id, metadata));
                        }));
  registry.Register("DisconnectFromRelay",
                    Bind<std::string>([this, requireID](const std::string& id) -> Result {
                      if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
                      return Done(controller_->DisconnectFromRelay(id));
                    }));
  registry.Register("RemoveBinding",
                    Bind<std::string>([this, requireID](const std::string& id) -> Result {
                      if (auto ok = requireID(id); !ok) return common::Fail(ok.error());
                      return Done(controller_->CleanupSpecificBinding(id));
                    }));
  registry.Register("CleanupAllDisconnectedBindings", Bind<>([this]() -> Result {
                      // The number of bindings removed is given both as a number and in a message;
                      // for example, 3 gives "Cleaned up 3 disconnected bindings".
                      const int count = controller_->CleanupDisconnectedBindings();
                      return Json{
                          {"cleaned_count", count},
                          {"message", fmt::format("Cleaned up {} disconnected bindings", count)}};
                    }));
}

}  // namespace app
