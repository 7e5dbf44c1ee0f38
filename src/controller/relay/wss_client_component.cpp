/*
 * Wraps a wss_client::Client for the controller side. It validates input at construction, keeps
 * start and stop bookkeeping, and offers several send paths. The factory fixes the URL, builds the
 * client, and installs an adapter that passes frames on to the controller's handler. A shared
 * mutex guards client_, running_, stopCalled_ and insecure_. Most methods copy the client pointer
 * under that lock and then call the client without it, so Connect and sends do not hold the lock.
 * Start connects outside the lock, so a Stop that arrives meanwhile is noticed afterwards through
 * stopCalled_ and undone.
 */
#include "controller/relay/wss_client_component.h"

#include <mutex>

#include "common/byte_list_text.h"
#include "common/uuid.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "udp_server/udp_server.h"
#include "wss_client/client.h"
#include "wss_client/errors.h"
#include "wss_client/message_handler.h"

namespace controller {
namespace {

// The client's handler: passes frames to the controller side and drops the rest.
class wssMessageHandlerAdapter final : public wss_client::MessageHandler {
 public:
  // The adapter shares ownership of the handler, so the handler lives as long as the client keeps
  // the adapter.
  explicit wssMessageHandlerAdapter(std::shared_ptr<WSSMessageHandler> handler)
      : handler_(std::move(handler)) {}
  void OnMessage(common::ByteView raw) override { handler_->OnMessage(raw); }
  void OnTypedMessage(const wss_client::TypedMessage& message) override {
    handler_->OnTypedMessage(message);
  }
  // Only state changes are logged; metadata and errors reaching the adapter are discarded.
  void OnConnectionStateChanged(std::string_view state) override {
    Log().Debug().Msgf("WSS CONNECTION STATE CHANGE: state={}", state);
  }
  void OnMetadata(const wss_client::Metadata&) override {}
  void OnError(const common::Error&) override {}

 private:
  std::shared_ptr<WSSMessageHandler> handler_;
};

// Clamps to the view's length: a 3-byte payload asked for 8 bytes shows all 3.
common::ByteListText FirstBytes(common::ByteView bytes, std::size_t n) {
  return {bytes.first(std::min(n, bytes.size()))};
}

}  // namespace

common::Result<std::shared_ptr<WSSClientComponent>> NewWSSClientComponentWithParams(
    const std::string& switchboardURL, const std::string& token,
    std::shared_ptr<WSSMessageHandler> handler, const std::string& name,
    const std::string& appVersion, const wss_client::ClientParams& params) {
  // Checked in this order, so an empty URL is reported even when the token is also empty.
  if (switchboardURL.empty()) {
    return common::Fail(common::Wrap(ErrInvalid, "switchboardURL cannot be empty"));
  }
  if (token.empty()) return common::Fail(common::Wrap(ErrInvalid, "token cannot be empty"));
  if (!handler) return common::Fail(common::Wrap(ErrInvalid, "handler cannot be nil"));

  std::shared_ptr<WSSClientComponent> c(new WSSClientComponent());
  c->id_ = common::NewUUIDv4();
  // An unnamed component is named after the first 8 characters of its new UUID.
  c->name_ = name.empty() ? "WSSClient-" + c->id_.substr(0, 8) : name;
  c->url_ = switchboardURL;
  if (!(c->url_.size() >= 4 && c->url_.ends_with("/ws"))) c->url_ += "/ws";
  c->token_ = token;
  c->handler_ = handler;
  c->appVersion_ = appVersion;
  // This records the flag; the client itself receives it through params.
  c->insecure_ = params.InsecureSkipVerify;
  c->client_ = wss_client::NewClient(c->url_, params);
  // handler_ holds its own copy, so the move only hands the parameter to the adapter, and both
  // share the handler.
  c->client_->SetMessageHandler(std::make_shared<wssMessageHandlerAdapter>(std::move(handler)));
  return c;
}

common::Result<std::shared_ptr<WSSClientComponent>> NewWSSClientComponent(
    const std::string& switchboardURL, const std::string& token,
    std::shared_ptr<WSSMessageHandler> handler, const std::string& name,
    const std::string& appVersion) {
  // The plain factory always uses protocol version 1 and otherwise default parameters.
  wss_client::ClientParams params;
  params.ApplicationVersion = appVersion;
  params.ProtocolVersion = 1;
  return NewWSSClientComponentWithParams(switchboardURL, token, std::move(handler), name,
                                         appVersion, params);
}

// Requires a live connection too, so a client that runs but is between connections reports false
// here.
bool WSSClientComponent::IsRunning() const {
  const auto client = GetClient();
  return client && client->IsRunning() && client->IsConnected();
}

bool WSSClientComponent::IsConnected() const {
  const auto client = GetClient();
  return client && client->IsConnected();
}

bool WSSClientComponent::SendsWithoutWaiting() const {
  const auto client = GetClient();
  // True only before Stop, and only while the client's QueuesAtOnce check passes for the UDP
  // server's kMaxPendingDatagrams.
  return client && !stopCalled() && client->QueuesAtOnce(udp_server::kMaxPendingDatagrams);
}

std::shared_ptr<wss_client::Client> WSSClientComponent::GetClient() const {
  std::shared_lock lock(mu_);
  return client_;
}

bool WSSClientComponent::stopCalled() const {
  std::shared_lock lock(mu_);
  return stopCalled_;
}

std::vector<wss_client::LatencyInfo> WSSClientComponent::GetLatencyInfo() const {
  const auto client = GetClient();
  return client ? client->GetLatencyInfo() : std::vector<wss_client::LatencyInfo>{};
}

void WSSClientComponent::SetInsecureSkipVerify(bool insecure) {
  std::unique_lock lock(mu_);
  // Stored as well as passed on, under the exclusive lock, so the component's record and the
  // client agree.
  insecure_ = insecure;
  if (client_) client_->SetInsecureSkipVerify(insecure);
}

common::Status WSSClientComponent::connectClient(
    const std::shared_ptr<wss_client::Client>& client) {
  // The token and id are copied, so the getter given to Connect refers to nothing in the component
  // and returns the same token on every call.
  const std::string token = token_;
  const std::string id = id_;
  try {
    return client->Connect([token, id]() -> common::Result<std::string> {
      if (token.empty()) {
        Log().Error().Msgf("Empty token in WSS client {}", id);
        return common::Fail(common::Wrap(ErrInvalid, "empty token"));
      }
      return token;
    });
  } catch (const std::exception& e) {
    Log().Warn().Msgf("PANIC RECOVERED in Connect call: {}", e.what());
    // The exception text reaches only the log; the caller sees a generic ErrGenericError failure.
    return common::Fail(common::Wrap(ErrGenericError, "panic in Connect"));
  }
}

common::Status WSSClientComponent::Start() {
  std::shared_ptr<wss_client::Client> client;
  {
    std::unique_lock lock(mu_);
    // A second Start while running returns success without connecting again.
    if (running_) return {};
    stopCalled_ = false;
    // running_ is set before connecting, so a Stop during Connect finds it set, marks stopCalled_,
    // and stops the client.
    running_ = true;
    client = client_;
  }
  Log().Debug().Msgf("Setting up auth token getter in WSS client {}", id_);
  Log().Debug().Msgf("About to call Connect on WSS client {}", id_);
  if (auto connected = connectClient(client); !connected) {
    Log().Error().Err(connected.error()).Msgf("Failed to connect WSS client {}", id_);
    std::unique_lock lock(mu_);
    // Resetting running_ lets a later Start try again; stopCalled_ was already cleared above.
    running_ = false;
    return common::Fail(common::Wrap(connected.error(), " start WSS client"));
  }
  // A stop that came while Connect ran found the client not running yet: stop what it started.
  if (stopCalled()) {
    Log().Debug().Msgf("WSS client {} was stopped while it connected", id_);
    (void)client->Stop();
    return {};
  }
  Log().Debug().Msgf("Successfully connected WSS client {}", id_);
  return {};
}

common::Status WSSClientComponent::Stop() {
  std::shared_ptr<wss_client::Client> client;
  {
    std::unique_lock lock(mu_);
    // Stop before Start, or a second Stop, returns success and does nothing.
    if (!running_) return {};
    running_ = false;
    stopCalled_ = true;
    client = client_;
  }
  // The client is stopped outside the lock. running_ is already false, so a failed stop is not
  // retried by a second Stop.
  if (auto stopped = client->Stop(); !stopped) {
    return common::Fail(common::Wrapf(stopped.error(), "stop WSS client {}", id_));
  }
  return {};
}

// This gate checks only that the client runs, not that it is connected.
common::Result<std::shared_ptr<wss_client::Client>> WSSClientComponent::SendingClient() const {
  auto client = GetClient();
  if (!client) {
    Log().Error().Msg("WSS client instance is nil, can't send message");
    return common::Fail(common::Wrap(ErrInvalid, "WSS client instance is nil"));
  }
  if (!client->IsRunning()) {
    Log().Error().Msgf("WSS client {} is not running, can't send message", id_);
    return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning, "WSS client {}", id_));
  }
  return client;
}

common::Status WSSClientComponent::SendMessage(common::ByteView message) {
  Log().Debug().Msgf("WSSClientComponent.SendMessage called with message length: {}",
                     message.size());
  // Unlike the UDP path, this path does not check stopCalled_.
  auto running = SendingClient();
  if (!running) return common::Fail(running.error());
  const auto client = *running;
  Log().Debug().Msgf("Sending message to {} with client ID {}", url_, id_);
  if (!message.empty()) Log().Debug().Msgf("Message first bytes: {}", FirstBytes(message, 8));
  if (auto sent = client->SendMessage(message); !sent) {
    Log().Error().Err(sent.error()).Msg("Failed to send message via WSS client");
    return common::Fail(common::Wrap(sent.error(), "send message"));
  }
  Log().Debug().Msg("Successfully sent message via WSS client");
  return {};
}

common::Status WSSClientComponent::SendUDPMessage(common::ByteView payload) {
  Log().Debug().Msgf("WSSClientComponent.SendUDPMessage called with message length: {}",
                     payload.size());
  auto running = SendingClient();
  if (!running) return common::Fail(running.error());
  const auto client = *running;
  // stopCalled() is read again at each step because Stop can run between steps on another thread.
  // The check after connectClient stops a connection that raced with it.
  if (stopCalled()) {
    Log().Warn().Msgf("WSS client {} stop was called, rejecting send message", id_);
    return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning,
                                      "WSS client {} has been stopped, cannot send message", id_));
  }
  if (client->IsConnected()) {
    Log().Debug().Msgf("WSS client {} is already connected", id_);
  } else {
    Log().Error().Msgf("WSS client {} is not connected, attempting to reconnect", id_);
    if (stopCalled()) {
      Log().Warn().Msgf("WSS client {} stop was called during reconnection check, aborting", id_);
      return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning,
                                        "WSS client {} has been stopped, cannot reconnect", id_));
    }
    // The reconnect goes through connectClient with the same fixed token as Start.
    if (auto reconnected = connectClient(client); !reconnected) {
      Log().Error().Msgf("Failed to reconnect to WebSocket server: {}", reconnected.error());
      return common::Fail(common::Wrap(reconnected.error(), "reconnect WebSocket"));
    }
    if (stopCalled()) {
      (void)client->Stop();
      return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning,
                                        "WSS client {} has been stopped, cannot reconnect", id_));
    }
    if (!client->IsConnected()) {
      Log().Error().Msgf("WSS client {} still not connected after reconnect attempt", id_);
      return common::Fail(common::Wrapf(
          ErrGenericError, "WSS client {} still not connected after reconnect attempt", id_));
    }
    Log().Debug().Msgf("WSS client {} reconnected successfully", id_);
  }

  Log().Debug().Msgf("Sending UDP message to {} with client ID {}", url_, id_);
  if (!payload.empty()) Log().Debug().Msgf("UDP Message first bytes: {}", FirstBytes(payload, 16));
  // The payload is wrapped in a frame typed MessageTypeUDP, the same type OnTypedMessage handles
  // for incoming tunnel traffic.
  common::Bytes frame = wss_client::BuildFrame(wss_client::MessageTypeUDP, payload);
  Log().Debug().Msgf("Trying binary protocol format, message length: {}", frame.size());
  Log().Debug().Msgf("Binary format message first bytes: {}", FirstBytes(frame, 16));
  Log().Debug().Msg("Attempting to send via client.SendMessage...");
  auto sent = client->SendMessage(std::move(frame));
  // When sending only queues, success means the frame was queued, not that it was delivered.
  if (sent && wss_client::Client::SendOnlyQueues()) {
    Log().Debug().Msg("Queued UDP message on the relay connection (binary protocol format)");
    return {};
  }
  if (sent) {
    Log().Debug().Msg("SUCCESS: Successfully sent UDP message via binary protocol format");
    return {};
  }
  Log().Warn().Msgf("First attempt to send UDP message failed: {}", sent.error());
  Log().Debug().Msg("Trying alternative UDP message format with 'udp|' prefix");
  // The fallback resends the raw payload as an addressed message with address "udp"; it fails only
  // if that attempt fails too.
  if (auto fallback = forwardUDPMessage(payload); !fallback) {
    Log().Error().Msg("Both UDP message sending approaches failed");
    return common::Fail(common::Wrap(fallback.error(), "send UDP message"));
  }
  Log().Debug().Msg(wss_client::Client::SendOnlyQueues()
                        ? "Queued UDP message on the relay connection (alternative approach)"
                        : "SUCCESS: Successfully sent UDP message via alternative approach");
  return {};
}

common::Status WSSClientComponent::forwardUDPMessage(common::ByteView payload) {
  Log().Debug().Msgf("forwardUDPMessage called with message length: {}", payload.size());
  const auto client = GetClient();
  // Checks only that the client runs. It does not look at stopCalled_ or the connection, since
  // SendUDPMessage checked both before falling back.
  if (!client || !client->IsRunning()) {
    Log().Error().Msgf("WSS client {} is not running", id_);
    return common::Fail(
        common::Wrapf(wss_client::ErrClientNotRunning, "WSS client {} is not running", id_));
  }
  if (!payload.empty()) {
    Log().Debug().Msgf("UDP Message first {} bytes: {}", std::min<std::size_t>(8, payload.size()),
                       FirstBytes(payload, 8));
  }
  Log().Debug().Msgf("Sending message with 'udp' prefix to address: {}", url_);
  if (auto sent = client->SendAddressedUDPMessage("udp", payload); !sent) {
    Log().Error().Err(sent.error()).Msg("Failed to send UDP message");
    return common::Fail(common::Wrap(sent.error(), "send addressed UDP message"));
  }
  Log().Debug().Msg("SUCCESS: UDP message sent successfully");
  return {};
}

// Makes the same client call as SendAddressedUDPMessage below, with the arguments in the other
// order, and also refuses after Stop.
common::Status WSSClientComponent::SendMessageWithAddr(common::ByteView payload,
                                                       const std::string& address) {
  const auto client = GetClient();
  if (!client || !client->IsRunning()) {
    return common::Fail(
        common::Wrapf(wss_client::ErrClientNotRunning, "WSS client {} is not running", id_));
  }
  if (stopCalled()) {
    Log().Warn().Msgf("WSS client {} stop was called, rejecting SendMessageWithAddr", id_);
    return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning,
                                      "WSS client {} has been stopped, cannot send message", id_));
  }
  return client->SendAddressedUDPMessage(address, payload);
}

common::Status WSSClientComponent::SendAddressedUDPMessage(const std::string& address,
                                                           common::ByteView payload) {
  const auto client = GetClient();
  if (!client || !client->IsRunning()) {
    return common::Fail(
        common::Wrapf(wss_client::ErrClientNotRunning, "WSS client {} is not running", id_));
  }
  return client->SendAddressedUDPMessage(address, payload);
}

common::Status WSSClientComponent::SendMetadata(const nlohmann::json& metadata) {
  const auto client = GetClient();
  if (!client || !client->IsRunning()) {
    return common::Fail(
        common::Wrapf(wss_client::ErrClientNotRunning, "WSS client {} is not running", id_));
  }
  if (stopCalled()) {
    Log().Warn().Msgf("WSS client {} stop was called, rejecting SendMetadata", id_);
    return common::Fail(common::Wrapf(wss_client::ErrClientNotRunning,
                                      "WSS client {} has been stopped, cannot send metadata", id_));
  }
  wss_client::Metadata copy;
  // Only an object's members are copied; any other JSON value sends empty metadata.
  if (metadata.is_object()) {
    for (const auto& [key, value] : metadata.items()) copy.emplace(key, value);
  }
  return client->SendMetadata(copy);
}

void WSSClientComponent::DebugWSClientState() const {
  // The shared lock is held for the whole dump, calls on the client included, so Start, Stop and
  // SetInsecureSkipVerify wait until it ends.
  std::shared_lock lock(mu_);
  Log().Debug().Msg("=== WSS CLIENT DEBUG INFO ===");
  Log().Debug().Msgf("Client ID: {}", id_);
  Log().Debug().Msgf("Client Name: {}", name_);
  Log().Debug().Msgf("URL: {}", url_);
  Log().Debug().Msgf("Client nil?: {}", client_ == nullptr);
  const bool connected = client_ && client_->IsConnected();
  // Same rule as IsRunning: running counts only while also connected.
  Log().Debug().Msgf("Is Running?: {}", client_ && client_->IsRunning() && connected);
  Log().Debug().Msgf("Is Connected?: {}", connected);
  Log().Debug().Msgf("Running flag: {}", running_);
  Log().Debug().Msgf("StopCalled flag: {}", stopCalled_);
  if (client_) {
    // This is a fixed line and always prints true.
    Log().Debug().Msgf("Has SendUDPMessage method available?: {}", true);
    Log().Debug().Msgf("Client is connected: {}", connected);
    const auto stats = client_->GetTrafficStats();
    Log().Debug().Msgf("Traffic stats - TX: {}, RX: {}, TX Rate: {}, RX Rate: {}", stats.TotalSent,
                       stats.TotalReceived, stats.SendRate, stats.ReceiveRate);
    Log().Debug().Msg("Client type: wss_client::Client");
  } else {
    Log().Debug().Msg("Cannot check methods: client is nil");
  }
  Log().Debug().Msg("===========================");
}

}  // namespace controller
