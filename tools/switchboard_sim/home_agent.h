#pragma once

// The home side: searches the home's KNX IP interfaces and carries tunnelled KNXnet/IP frames to
// them and back. Runs on one io_context thread; every member must be called on it.

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/time_text.h"
#include "udp_server/endpoint.h"

namespace switchboard_sim {

struct HomeAgentSettings {
  std::vector<udp_server::UDPEndpoint> Interfaces;  // searched by unicast
  std::string SearchInterface;                      // searched by multicast when set
  std::chrono::nanoseconds Interval{std::chrono::seconds(10)};
  std::int64_t IntervalSeconds = 10;  // what discovery items report
  std::chrono::nanoseconds TunnelIdleTimeout{std::chrono::seconds(120)};
  int SyntheticCopies = 0;  // made-up copies reported beside every real interface
};

class HomeAgent {
 public:
  using Log = std::function<void(std::string)>;
  // A discovery item (JSON) for every open session.
  using DiscoverySink = std::function<void(std::string item)>;
  // A whole type-1 frame for one session.
  using ReplySink = std::function<void(const std::string& session, common::Bytes frame)>;

  HomeAgent(boost::asio::io_context& io, HomeAgentSettings settings, Log log,
            DiscoverySink discovery, ReplySink reply);
  ~HomeAgent();
  HomeAgent(const HomeAgent&) = delete;
  HomeAgent& operator=(const HomeAgent&) = delete;

  // Opens the search socket and runs the first search round at once.
  common::Status Start();
  // The content of a type-1 frame from session: routing header and one KNXnet/IP frame.
  void Forward(const std::string& session, common::ByteView content);
  // Closes the sockets kept for session.
  void CloseSession(const std::string& session);
  void Stop();

  // [{"endpoint","name","last_seen"}] of every interface that has answered a search.
  nlohmann::json InterfacesJSON() const;
  // The home's own link: microseconds from the last search to its first answer; 0 before any.
  std::int64_t InterfaceLatencyUs() const { return interface_latency_us_.load(); }
  // The last valid SEARCH_RESPONSE an interface sent; empty before any.
  const common::Bytes& LastSearchResponse() const { return last_response_; }

  struct Tunnel;

 private:
  void Round();
  void ReceiveSearch();
  void OnSearchDatagram(std::size_t size);
  void SweepIdle();
  void ReceiveTunnel(const std::shared_ptr<Tunnel>& tunnel);

  struct Seen {
    std::string Name;
    common::Time LastSeen;
  };

  boost::asio::io_context& io_;
  HomeAgentSettings settings_;
  Log log_;
  DiscoverySink discovery_;
  ReplySink reply_;
  boost::asio::ip::udp::socket search_;
  boost::asio::steady_timer round_timer_;
  boost::asio::steady_timer sweep_timer_;
  std::optional<boost::asio::ip::address_v4> multicast_source_;
  std::array<std::uint8_t, 65536> search_buffer_{};
  boost::asio::ip::udp::endpoint search_sender_;
  int round_ = 0;
  int round_responses_ = 0;
  std::chrono::steady_clock::time_point round_sent_at_;
  std::atomic<std::int64_t> interface_latency_us_ = 0;
  bool stopped_ = false;
  common::Bytes last_response_;
  std::map<std::string, Seen> seen_;                        // by sender endpoint text
  std::map<std::string, std::shared_ptr<Tunnel>> tunnels_;  // by session|origin|server
};

// The local address this host would send from towards target.
common::Result<boost::asio::ip::address_v4> LocalAddressTowards(
    const boost::asio::ip::udp::endpoint& target);

// The IPv4 address of a network interface by name.
common::Result<boost::asio::ip::address_v4> InterfaceAddress(const std::string& name);

}  // namespace switchboard_sim
