#pragma once

// The relay part: one relay client component per binding (its WebSocket connection to the cloud
// relay, which the lifecycle manager restarts), the handler that acts on its frames, and the
// relay address's scheme. It owns the connection's state. It may call base/ and the wss_client,
// udp_server and lifecyclemanager packages; it reaches the binding table only through
// RelayFrameSink (relay_frame_sink.h), which the controller implements.

#include <memory>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "lifecyclemanager/component.h"
#include "wss_client/latency.h"
#include "wss_client/params.h"
#include "wss_client/typed_message.h"

namespace wss_client {
class Client;
}  // namespace wss_client

namespace controller {

// The controller-side receiver of a binding's relay frames.
class WSSMessageHandler {
 public:
  virtual ~WSSMessageHandler() = default;
  virtual void OnMessage(common::ByteView raw) = 0;
  virtual void OnTypedMessage(const wss_client::TypedMessage& message) = 0;
};

// A binding's relay client as a lifecycle component. Sends refuse once the component is stopped.
class WSSClientComponent : public lifecyclemanager::Component {
 public:
  std::string ID() const override { return id_; }
  std::string Name() const override { return name_; }
  // True only while the client runs and is connected.
  bool IsRunning() const override;
  common::Status Start() override;
  common::Status Stop() override;

  bool IsConnected() const;
  // True while SendUDPMessage on an I/O thread would only queue its frame: the client is
  // connected, not being stopped, and fewer than a local server's backlog of frames wait to be
  // written.
  bool SendsWithoutWaiting() const;
  std::shared_ptr<wss_client::Client> GetClient() const;
  const std::string& GetConnectionURL() const { return url_; }
  std::vector<wss_client::LatencyInfo> GetLatencyInfo() const;
  bool HasUDPMessageMethod() const { return true; }
  void SetInsecureSkipVerify(bool insecure);

  common::Status SendMessage(common::ByteView message);
  common::Status SendUDPMessage(common::ByteView payload);
  common::Status SendMessageWithAddr(common::ByteView payload, const std::string& address);
  common::Status SendAddressedUDPMessage(const std::string& address, common::ByteView payload);
  common::Status SendMetadata(const nlohmann::json& metadata);
  void DebugWSClientState() const;

 private:
  // The client, when there is one and it runs; the refusal of the two send operations otherwise.
  common::Result<std::shared_ptr<wss_client::Client>> SendingClient() const;
  friend common::Result<std::shared_ptr<WSSClientComponent>> NewWSSClientComponentWithParams(
      const std::string&, const std::string&, std::shared_ptr<WSSMessageHandler>,
      const std::string&, const std::string&, const wss_client::ClientParams&);
  WSSClientComponent() = default;

  common::Status forwardUDPMessage(common::ByteView payload);
  common::Status connectClient(const std::shared_ptr<wss_client::Client>& client);
  bool stopCalled() const;

  std::string id_;
  std::string name_;
  std::string url_;
  std::string token_;
  std::shared_ptr<wss_client::Client> client_;
  std::shared_ptr<WSSMessageHandler> handler_;
  std::string appVersion_;
  bool insecure_ = false;
  mutable std::shared_mutex mu_;
  bool running_ = false;
  bool stopCalled_ = false;
};

common::Result<std::shared_ptr<WSSClientComponent>> NewWSSClientComponentWithParams(
    const std::string& switchboardURL, const std::string& token,
    std::shared_ptr<WSSMessageHandler> handler, const std::string& name,
    const std::string& appVersion, const wss_client::ClientParams& params);

// Protocol version 1, certificate verification on, the client's own ping defaults.
common::Result<std::shared_ptr<WSSClientComponent>> NewWSSClientComponent(
    const std::string& switchboardURL, const std::string& token,
    std::shared_ptr<WSSMessageHandler> handler, const std::string& name,
    const std::string& appVersion);

}  // namespace controller
