/*
 * Decides each local API request. The Host check comes first for every path, then the path picks
 * ping, status or pin, and each route refuses other methods with 405 and an Allow header. A PIN
 * request must pass the Origin, JSON, peer-user, format, empty and one-at-a-time checks, in that
 * order, before its exchange is posted as a control task. The 200 answer returns without waiting
 * for that task. HoldForwardedPIN is the task's body: it reaches the controller through the weak
 * connector and logs each way the exchange can end.
 */
#include "controller/local_api/api_routes.h"

#include <algorithm>
#include <array>
#include <boost/asio/ip/address.hpp>
#include <cctype>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/io_runtime.h"
#include "controller/base/log.h"
#include "controller/local_api/pin_messages.h"
#include "platform/socket_owner.h"

namespace controller {
namespace {

constexpr std::string_view kPlainText = "text/plain; charset=utf-8";

APIResponse Plain(int status, std::string_view text, std::string allow = {}) {
  return APIResponse{
      status, std::string(kPlainText), std::string(text) + "\n", std::move(allow), {}};
}

std::string Lower(std::string_view text) {
  std::string out(text);
  // Each character goes through unsigned char, since tolower is undefined for negative values
  // other than EOF.
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view text) {
  // Only spaces and tabs are trimmed. Text that is all blanks gives an empty view.
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A page loaded from elsewhere reaches 127.0.0.1 only under its own host name (DNS rebinding);
// only the loopback names with our port are ours.
bool HostAllowed(const APIRequest& request, int port) {
  if (!request.HasHost) return false;
  const std::string host = Lower(request.Host);
  const std::string suffix = ":" + std::to_string(port);
  const std::array<std::string, 3> allowed = {"127.0.0.1" + suffix, "localhost" + suffix,
                                              "[::1]" + suffix};
  return std::ranges::find(allowed, host) != allowed.end();
}

bool IsJSON(std::string_view contentType) {
  // Parameters after ';' are ignored, so " Application/JSON ; charset=utf-8" passes.
  return Lower(Trim(contentType.substr(0, contentType.find(';')))) == "application/json";
}

platform::SocketOwner PeerOwner(const APIRequest& request) {
  boost::system::error_code peerError;
  boost::system::error_code localError;
  const auto peer = boost::asio::ip::make_address(request.PeerAddress, peerError);
  const auto local = boost::asio::ip::make_address(request.LocalAddress, localError);
  // Missing or malformed addresses, as when the session could not read its endpoints, give
  // kUnknown, which the PIN route refuses.
  if (peerError || localError) return {platform::Ownership::kUnknown, "no connection addresses"};
  // One kernel query for the exact connection: microseconds, so it stays on the session.
  return platform::StreamPeerOwner({local, request.LocalPort}, {peer, request.PeerPort});
}

}  // namespace

APIResponse APIRoutes::Handle(const APIRequest& request) const {
  if (!HostAllowed(request, Port)) return Plain(403, "Forbidden: host not allowed");

  if (request.Path == "/api/ping") {
    if (request.Method != "GET") return Plain(405, "Method Not Allowed", "GET");
    // Unlike the Plain answers, the ping body has no trailing newline.
    return APIResponse{200, std::string(kPlainText), "pong", {}, "Failed to write ping response"};
  }

  if (request.Path == "/api/status") {
    if (request.Method != "GET") return Plain(405, "Method Not Allowed", "GET");
    // running is read from the component's atomic without any lock, so it shows the flag as it is
    // at that moment.
    const nlohmann::json status = {
        {"name", ComponentName}, {"port", Port}, {"running", Running->load()}};
    return APIResponse{
        200, "application/json", status.dump() + "\n", {}, "Failed to write status response"};
  }

  if (request.Path == "/api/pin") {
    if (request.Method != "POST") return Plain(405, "Method Not Allowed", "POST");
    // A browser adds Origin to cross-site requests and cannot send JSON cross-site without
    // asking first, so these two keep web pages from handing us a PIN of their choosing.
    if (request.HasOrigin) return Plain(403, "Forbidden: cross-origin requests are not allowed");
    if (!IsJSON(request.ContentType)) {
      return Plain(403, "Forbidden: Content-Type must be application/json");
    }
    // Whoever hands over a PIN drives the customer's bus: only this user's programs may.
    if (const auto owner = PeerOwner(request); owner.Kind != platform::Ownership::kCurrentUser) {
      Log().Warn().Msgf("Forwarded PIN refused: it comes from another user ({})",
                        platform::Describe(owner));
      return Plain(403, "Forbidden: the PIN must come from the same user");
    }
    auto pin = DecodePinRequest(request.Body);
    if (!pin) return Plain(400, "Invalid request format");
    if (pin->empty()) return Plain(400, "PIN is required");
    // exchange returns the previous value. True means another exchange is in flight; this request
    // then returns 429 and leaves the flag set for that exchange.
    if (PinExchanging->exchange(true)) {
      Log().Warn().Msg("Forwarded PIN refused: another one is still being exchanged");
      return Plain(429, "Too Many Requests: a forwarded PIN is already being exchanged");
    }
    Log().Debug().Msg("Received PIN from another instance");
    // The flag is set before the task is posted and cleared only inside the task, so it stays set
    // for the whole exchange.
    common::IoRuntime::Shared().PostControl(
        [connector = Connector, pin = std::move(*pin), exchanging = PinExchanging] {
          // Cleared however the exchange ends, a thrown fault included.
          const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> done(
              exchanging.get(), [](std::atomic<bool>* flag) { flag->store(false); });
          HoldForwardedPIN(connector, pin);
        });
    // success only means the PIN was taken for exchange. The exchange's outcome is reported only
    // in the log.
    return APIResponse{
        200, "application/json", R"({"success": true})", {}, "Failed to write PIN response"};
  }

  return Plain(404, "404 page not found");
}

void HoldForwardedPIN(const std::weak_ptr<PinConnector>& connector, const std::string& pin) {
  // The connector is weak, so when the controller is already destroyed the PIN is dropped with a
  // warning.
  auto target = connector.lock();
  if (!target) {
    Log().Warn().Msg("Forwarded PIN dropped: the controller is gone");
    return;
  }
  // GetToken and HoldForConfirmation run in turn. A failure in either is logged and ends the
  // exchange.
  auto token = target->GetToken(pin);
  if (!token) {
    Log().Error().Err(token.error()).Msg("Error getting token with PIN");
    return;
  }
  if (auto held = target->HoldForConfirmation(*token); !held) {
    Log().Error().Err(held.error()).Msg("Forwarded PIN dropped");
    return;
  }
  Log().Debug().Msg("Forwarded PIN exchanged; the connection waits for the user's answer");
}

}  // namespace controller
