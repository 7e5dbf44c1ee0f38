#pragma once

// The relay's shared state: open sessions, the token server, the status and admin routes and the
// home agent. Lives on the simulator's one io_context thread; every member must be called there.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "switchboard_sim/home_agent.h"
#include "switchboard_sim/options.h"
#include "switchboard_sim/token.h"

namespace switchboard_sim {

namespace http = boost::beast::http;
using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// What the relay knows of one WebSocket session.
struct SessionInfo {
  std::string ID;
  std::string ClientID;  // from type-4 metadata
  std::string DeviceUUID;
  std::string DeviceToProjectUUID;
  common::Time IssuedAt = common::kZeroTime;  // of the session's token
  common::Time OpenedAt = common::kZeroTime;
  std::optional<std::int64_t> LatencyUs;
  std::uint64_t FramesIn = 0, FramesOut = 0, BytesIn = 0, BytesOut = 0;
  std::uint64_t WebSocketPings = 0;  // keep-alive pings the peer sent
  bool Ending = false;               // a close has been sent
  bool Silent = false;               // neither reads nor writes any more
};

// A connection the hub can end at shutdown.
class Connection {
 public:
  virtual ~Connection() = default;
  // Closes the socket at once.
  virtual void Drop() = 0;
};

// An open WebSocket session.
class Peer : public Connection {
 public:
  // One binary message.
  virtual void Send(common::Bytes frame) = 0;
  // A close message with code; the session ends once the closing handshake is over.
  virtual void Close(std::uint16_t code) = 0;
  // Stops reading once the read in progress ends, so keep-alive pings go unanswered, and drops
  // every frame and close from then on; the socket stays open.
  virtual void Silence() = 0;
  SessionInfo Info;
};

class Hub : public std::enable_shared_from_this<Hub> {
 public:
  using Log = std::function<void(std::string)>;

  // base_url: where tokens say the relay is.
  Hub(boost::asio::io_context& io, Options options, std::string key, std::string pin,
      std::string base_url, Log log);

  common::Status Start();
  // Closes every session with code 1001 and stops the home agent; remaining connections are
  // dropped after grace.
  void Shutdown(std::chrono::milliseconds grace);

  void Track(const std::shared_ptr<Connection>& connection);

  // The answer to a plain HTTP request from peer.
  Response Handle(const Request& request, const boost::asio::ip::address& peer);
  // The claims of an upgrade's token, or a 401 reason.
  common::Result<nlohmann::json> Authorize(const Request& request) const;

  // Session life: an accepted upgrade with the claims of its token, and its end.
  void Opened(const std::shared_ptr<Peer>& peer, const nlohmann::json& claims);
  void Closed(const std::shared_ptr<Peer>& peer, std::string_view why);
  // One message received by a session.
  void Received(Peer& peer, common::ByteView raw);

  // Ends sessions for good with a type-6 frame; all when id is empty. False when id is unknown.
  bool End(std::string_view id);
  std::size_t OpenSessions() const { return peers_.size(); }
  // Sends count chaos frames to session id. False when id is unknown.
  bool Chaos(std::string_view id, std::size_t count, std::uint64_t seed);
  // Makes session id go silent. False when id is unknown.
  bool Silence(std::string_view id);

  void LogLine(std::string line) const { log_(std::move(line)); }

 private:
  Response TokenRoute(const Request& request, const boost::asio::ip::address& peer);
  Response StatusRoute(const Request& request) const;
  Response SessionRoute(const Request& request, std::string_view id, std::string_view action);
  Peer* Find(std::string_view id) const;
  void SendTo(Peer& peer, common::Bytes frame);
  void Notify(const Peer& about, std::string_view event, std::string_view reason);
  void BroadcastDiscovery(const std::string& item);
  void ReplyTo(const std::string& session, common::Bytes frame);

  boost::asio::io_context& io_;
  Options options_;
  std::string key_;
  std::string pin_;
  std::string base_url_;
  Log log_;
  HomeIdentity home_;
  TokenSettings token_settings_;
  HomeAgent agent_;
  std::vector<std::shared_ptr<Peer>> peers_;            // in the order they opened
  std::vector<std::weak_ptr<Connection>> connections_;  // every connection, for shutdown
  bool shutting_down_ = false;
};

}  // namespace switchboard_sim
