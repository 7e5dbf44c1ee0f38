#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "lifecyclemanager/component.h"
#include "udp_server/endpoint.h"
#include "udp_server/handler.h"
#include "udp_server/udp_server.h"

namespace controller {

// A local UDP server standing for one remote KNX IP interface, as a lifecycle component. Start
// runs the server on a thread of its own and returns once that thread has bound the socket or
// failed to (the failure is only logged); a stopped component is replaced, not restarted: the
// first Start after a Stop is refused.
class UDPServerComponent final : public lifecyclemanager::Component {
 public:
  // The server is made with udp_server::UDPServer::NewServer(port, address, id, handler); an
  // empty name becomes "UDPServer-<port>".
  static common::Result<std::shared_ptr<UDPServerComponent>> NewUDPServerComponent(
      int port, udp_server::IPAddress address, std::string id,
      std::shared_ptr<udp_server::Handler> handler, std::string name);
  // Stops a server still running and waits for its thread.
  ~UDPServerComponent() override;
  UDPServerComponent(const UDPServerComponent&) = delete;
  UDPServerComponent& operator=(const UDPServerComponent&) = delete;

  std::string ID() const override;
  std::string Name() const override;
  bool IsRunning() const override;
  common::Status Start() override;
  // Waits until the server, its packet loop and every handler task have ended, so it must not
  // be called from one of this server's handler tasks.
  common::Status Stop() override;

  std::uint16_t Port() const;
  std::shared_ptr<udp_server::UDPServer> Server() const;
  common::Status SendTo(const udp_server::UDPEndpoint& destination, common::ByteView data);
  std::optional<common::Time> GetLastReadAt() const;
  std::optional<common::Time> GetLastWriteAt() const;

  // Puts a new server with the same port, bind address and ID and the given handler in place
  // of the current one. Refused (logged) once the component has been started.
  UDPServerComponent& WithHandler(std::shared_ptr<udp_server::Handler> handler);

  // The remote interface's control endpoint, as its search response named it.
  void SetTargetEndpoint(std::shared_ptr<const udp_server::UDPEndpoint> target);
  std::shared_ptr<const udp_server::UDPEndpoint> TargetEndpoint() const;
  // The remote interface's friendly name with the "QX " prefix.
  void SetFriendlyName(std::string name);
  std::string FriendlyName() const;

  struct State;

 private:
  explicit UDPServerComponent(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// The port a discovery cache key maps to: the first four bytes of the key's SHA-256 digest,
// big-endian, modulo 20000, plus 10000.
std::uint16_t portForCacheKey(std::string_view key);

// portForCacheKey(key) when 127.0.0.1 has it free for UDP right now, else 0.
std::uint16_t getConsistentPortForCacheKey(std::string_view key);

// A port the system reports free on 127.0.0.1 (asked through TCP).
common::Result<std::uint16_t> getRandomAvailablePort();

}  // namespace controller
