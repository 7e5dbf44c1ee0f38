#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "udp_server/endpoint.h"
#include "udp_server/handler.h"

namespace udp_server {

// Datagrams a server holds for its handler at most; beyond them it drops what arrives.
inline constexpr std::size_t kMaxPendingDatagrams = 1024;

// A UDP listener that hands every datagram to its handler on a task of its own, with a reply
// path to the sender, a send operation and the times of the last read and write. It runs once:
// after Stop it is replaced, not restarted.
class UDPServer {
 public:
  // Nothing is bound yet. port 0 lets the system choose at Start; an empty address means the
  // outbound LAN address (or all interfaces when that is unknown); an empty id a new UUID; no
  // handler the DefaultHandler.
  static common::Result<std::shared_ptr<UDPServer>> NewServer(int port, IPAddress address,
                                                              std::string id,
                                                              std::shared_ptr<Handler> handler);
  // Stops a server still running.
  ~UDPServer();
  UDPServer(const UDPServer&) = delete;
  UDPServer& operator=(const UDPServer&) = delete;

  // Binds and serves; returns once stopped, after the packet loop and every handler task have
  // ended. Run it on a thread of its own. serving, when given, is called once the socket is
  // bound and the server counts as running.
  common::Status Start(const std::function<void()>& serving = {});
  // Closes the socket; does not wait for Start to return.
  common::Status Stop();
  // Stops the server if it runs, and makes a Start that has not bound yet, or any later Start,
  // return at once without serving.
  void Shutdown();

  bool IsRunning() const;
  const std::string& ID() const;
  std::uint16_t Port() const;
  // The bound endpoint, 127.0.0.1 standing for an empty or unspecified address.
  UDPEndpoint Address() const;
  std::optional<common::Time> GetLastReadAt() const;
  std::optional<common::Time> GetLastWriteAt() const;
  // Datagrams dropped because kMaxPendingDatagrams were already waiting for the handler.
  std::uint64_t DroppedDatagrams() const;
  // Datagrams refused because their socket belongs to another local user.
  std::uint64_t ForeignDatagrams() const;

  // One datagram from the server's socket.
  common::Status SendTo(const UDPEndpoint& destination, common::ByteView data);

  struct Impl;

 private:
  explicit UDPServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The local IPv4 address the system would use towards the internet. Nothing is sent.
common::Result<IPAddress> GetOutboundIP();

}  // namespace udp_server
