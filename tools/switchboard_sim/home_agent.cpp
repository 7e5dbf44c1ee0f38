/*
 * Plays the home side of the relay: it searches for KNXnet/IP interfaces and carries tunnelled
 * frames between relay sessions and those interfaces over UDP. Start opens one search socket and
 * starts three loops on the io_context: receiving search responses, a search round every Interval,
 * and a sweep of idle tunnels. Each parsed search response goes to the discovery sink as items,
 * along with synthetic copies. Forward keeps one UDP socket per session, origin and server, and
 * sends frames out of it. Replies arriving on that socket are wrapped in a routing header and
 * passed to the reply sink. Stop ends every loop.
 */
#include "switchboard_sim/home_agent.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <boost/asio/ip/multicast.hpp>

#include "knx_discovery/discovery/discovery_response.h"
#include "knx_discovery/utils/hpai.h"
#include "knx_discovery/utils/knx_codec.h"
#include "switchboard_sim/frames.h"
#include "switchboard_sim/synthetic.h"
#include "udp_server/asio_endpoint.h"

namespace switchboard_sim {

namespace net = boost::asio;
using udp = net::ip::udp;
using boost::system::error_code;

namespace {

namespace kx = knx_discovery::utils;

// The standard KNXnet/IP multicast group and port, used only when a search interface is set.
const udp::endpoint kSearchGroup(net::ip::make_address_v4("224.0.23.12"), 3671);

// An HPAI for UDP over IPv4 at address and port: the endpoint the interface answers to.
kx::HPAI HPAIOf(const net::ip::address_v4& address, std::uint16_t port) {
  return kx::HPAI{kx::kIPv4UDP, address.to_bytes(), port};
}

common::Bytes SearchRequestFrame(const kx::HPAI& hpai) {
  // A search request with a valid HPAI always encodes.
  return kx::Encode(kx::SearchRequest{hpai}).value();
}

// Reads the big-endian service type from bytes 2 and 3 of the KNXnet/IP header; a frame shorter
// than 4 bytes gives 0.
std::uint16_t ServiceType(common::ByteView frame) {
  return frame.size() >= 4 ? static_cast<std::uint16_t>(frame[2] << 8 | frame[3]) : 0;
}

// The requests whose HPAIs tell the interface where to answer.
bool NamesReplyEndpoint(std::uint16_t service) {
  switch (service) {
    case kx::service::kSearchRequest:
    case kx::service::kDescriptionRequest:
    case kx::service::kConnectRequest:
    case kx::service::kConnectionStateRequest:
    case kx::service::kDisconnectRequest:
      return true;
    default:
      return false;
  }
}

}  // namespace

// One per session, origin and server. origin and server are copied into every reply's routing
// header, the pending receive fills buffer and sender, and last_active is what SweepIdle checks.
struct HomeAgent::Tunnel {
  explicit Tunnel(net::io_context& io) : socket(io) {}
  udp::socket socket;
  std::string session;
  udp_server::UDPEndpoint origin;
  udp_server::UDPEndpoint server;
  std::chrono::steady_clock::time_point last_active;
  std::array<std::uint8_t, 65536> buffer{};
  udp::endpoint sender;
};

// Connecting a UDP socket sends nothing but makes the system choose a route, so the local endpoint
// shows which IPv4 address packets towards target leave from. A scratch io_context is enough
// because nothing here is asynchronous.
common::Result<net::ip::address_v4> LocalAddressTowards(const udp::endpoint& target) {
  error_code ec;
  net::io_context scratch;
  udp::socket probe(scratch);
  probe.open(udp::v4(), ec);
  if (!ec) probe.connect(target, ec);
  udp::endpoint local;
  if (!ec) local = probe.local_endpoint(ec);
  if (ec)
    return common::Fail(
        common::Errorf("no route to {}: {}", target.address().to_string(), ec.message()));
  return local.address().to_v4();
}

// Takes the first IPv4 address on the named interface; once the list has been obtained, it is
// freed on every path.
common::Result<net::ip::address_v4> InterfaceAddress(const std::string& name) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return common::Fail(common::Error("cannot list network interfaces"));
  std::optional<net::ip::address_v4> found;
  for (const ifaddrs* it = list; it != nullptr && !found; it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET || name != it->ifa_name) {
      continue;
    }
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    found = net::ip::address_v4(ntohl(in->sin_addr.s_addr));
  }
  freeifaddrs(list);
  if (!found)
    return common::Fail(common::Errorf("network interface {:?} has no IPv4 address", name));
  return *found;
}

HomeAgent::HomeAgent(net::io_context& io, HomeAgentSettings settings, Log log,
                     DiscoverySink discovery, ReplySink reply)
    : io_(io),
      settings_(std::move(settings)),
      log_(std::move(log)),
      discovery_(std::move(discovery)),
      reply_(std::move(reply)),
      search_(io),
      round_timer_(io),
      sweep_timer_(io) {}

// Stop does nothing on a second call, so an explicit Stop before destruction is harmless.
HomeAgent::~HomeAgent() {
  Stop();
}

// The search socket binds an ephemeral port on all addresses, and Round puts that port in each
// request's HPAI so responses come back to this socket. Multicast search happens only with
// SearchInterface: requests go out of that interface, with loopback on so an interface on the same
// host also receives them.
common::Status HomeAgent::Start() {
  error_code ec;
  search_.open(udp::v4(), ec);
  if (!ec) search_.bind(udp::endpoint(net::ip::address_v4::any(), 0), ec);
  if (ec) return common::Fail(common::Errorf("open the search socket: {}", ec.message()));
  if (!settings_.SearchInterface.empty()) {
    auto address = InterfaceAddress(settings_.SearchInterface);
    if (!address) return common::Fail(common::Wrap(address.error(), "--search-interface"));
    search_.set_option(net::ip::multicast::outbound_interface(*address), ec);
    if (!ec) search_.set_option(net::ip::multicast::enable_loopback(true), ec);
    if (ec) {
      return common::Fail(
          common::Errorf("multicast out of {}: {}", settings_.SearchInterface, ec.message()));
    }
    multicast_source_ = *address;
  }
  ReceiveSearch();
  Round();
  SweepIdle();
  return common::Ok();
}

// Logs the previous round's count before resetting it, so the first call logs nothing. Each
// configured interface gets a unicast request whose HPAI names the local address routed towards
// it; an unreachable interface is logged and skipped. The handler holds the frame's shared_ptr so
// the frame outlives the send; send errors are ignored.
void HomeAgent::Round() {
  if (stopped_) return;
  if (round_ > 0) {
    log_(fmt::format("discovery round {}: {} responses", round_, round_responses_));
  }
  ++round_;
  round_responses_ = 0;
  round_sent_at_ = std::chrono::steady_clock::now();
  error_code ec;
  const std::uint16_t port = search_.local_endpoint(ec).port();
  for (const auto& interface : settings_.Interfaces) {
    const udp::endpoint target = udp_server::ToAsio(interface);
    auto local = LocalAddressTowards(target);
    if (!local) {
      log_(fmt::format("search {}: {}", interface.String(), local.error().Message()));
      continue;
    }
    auto frame = std::make_shared<common::Bytes>(SearchRequestFrame(HPAIOf(*local, port)));
    search_.async_send_to(net::buffer(*frame), target, [frame](const error_code&, std::size_t) {});
  }
  if (multicast_source_) {
    auto frame =
        std::make_shared<common::Bytes>(SearchRequestFrame(HPAIOf(*multicast_source_, port)));
    search_.async_send_to(net::buffer(*frame), kSearchGroup,
                          [frame](const error_code&, std::size_t) {});
  }
  round_timer_.expires_after(settings_.Interval);
  // When Stop cancels the timer, the wait ends with an error, and the loop stops there.
  round_timer_.async_wait([this](const error_code& waited) {
    if (!waited) Round();
  });
}

// An error other than cancellation skips that datagram but keeps receiving.
void HomeAgent::ReceiveSearch() {
  search_.async_receive_from(net::buffer(search_buffer_), search_sender_,
                             [this](const error_code& ec, std::size_t size) {
                               if (ec == net::error::operation_aborted || stopped_) return;
                               if (!ec) OnSearchDatagram(size);
                               ReceiveSearch();
                             });
}

// Only SEARCH_RESPONSE datagrams that parse are counted. The first response of a round sets
// interface_latency_us_ to the time since that round's requests went out, at least 1 µs; later
// responses leave it. seen_ keeps the latest name and time for each sender. Synthetic copies 1 to
// SyntheticCopies follow, and the first copy that fails ends them.
void HomeAgent::OnSearchDatagram(std::size_t size) {
  const common::ByteView datagram(search_buffer_.data(), size);
  if (ServiceType(datagram) != kx::service::kSearchResponse) return;
  auto response = knx_discovery::discovery::ParseDiscoveryResponse(datagram);
  if (!response) {
    log_(fmt::format("dropped a broken search response from {}: {}",
                     search_sender_.address().to_string(), response.error().Message()));
    return;
  }
  if (round_responses_ == 0) {
    const auto waited = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - round_sent_at_);
    interface_latency_us_ = std::max<std::int64_t>(1, waited.count());
  }
  const auto sender = udp_server::FromAsio(search_sender_);
  const auto now = common::Clock::now();
  seen_[sender.String()] = Seen{response->DeviceInfo.FriendlyName, now};
  ++round_responses_;
  last_response_.assign(datagram.begin(), datagram.end());
  discovery_(DiscoveryItemJSON(datagram, settings_.IntervalSeconds,
                               response->DeviceInfo.FriendlyName, sender, now));
  for (int n = 1; n <= settings_.SyntheticCopies; ++n) {
    auto copy = SyntheticCopy(datagram, n);
    if (!copy) {
      log_(fmt::format("no copy {} of {}: {}", n, sender.String(), copy.error().Message()));
      break;
    }
    discovery_(DiscoveryItemJSON(copy->SearchResponse, settings_.IntervalSeconds, copy->Name,
                                 sender, now));
  }
}

// The tunnel key is the session, origin and server joined by "|", so frames from the same local
// tool and server share one socket and source port; CloseSession relies on that prefix. A socket
// that fails to open is erased again, so the next frame tries anew.
void HomeAgent::Forward(const std::string& session, common::ByteView content) {
  auto header = ParseRoutingHeader(content);
  if (!header) {
    log_(fmt::format("session {}: dropped a tunnelled frame: {}", session,
                     header.error().Message()));
    return;
  }
  const common::ByteView frame = content.subspan(kRoutingHeaderSize);
  if (frame.empty() || header->Target.Port == 0) {
    log_(fmt::format("session {}: dropped an empty tunnelled frame or one without a target",
                     session));
    return;
  }
  const udp::endpoint target = udp_server::ToAsio(header->Target);
  const std::string key = session + "|" + header->Origin.String() + "|" + header->Server.String();
  auto& tunnel = tunnels_[key];
  if (!tunnel) {
    tunnel = std::make_shared<Tunnel>(io_);
    error_code ec;
    tunnel->socket.open(udp::v4(), ec);
    if (!ec) tunnel->socket.bind(udp::endpoint(net::ip::address_v4::any(), 0), ec);
    if (ec) {
      log_(fmt::format("session {}: cannot open a socket for {}: {}", session,
                       header->Target.String(), ec.message()));
      tunnels_.erase(key);
      return;
    }
    tunnel->session = session;
    tunnel->origin = header->Origin;
    tunnel->server = header->Server;
    ReceiveTunnel(tunnel);
  }
  tunnel->last_active = std::chrono::steady_clock::now();

  auto out = std::make_shared<common::Bytes>(frame.begin(), frame.end());
  // For requests that carry a reply HPAI, the HPAI is replaced with this tunnel's local address
  // and port so the interface answers to this socket. With no route, or if the rewrite fails, the
  // frame goes out unchanged.
  if (NamesReplyEndpoint(ServiceType(frame))) {
    auto local = LocalAddressTowards(target);
    if (local) {
      auto rewritten =
          kx::ParseAndRewriteHpai(frame, HPAIOf(*local, tunnel->socket.local_endpoint().port()));
      if (rewritten) *out = std::move(*rewritten);
    }
  }
  tunnel->socket.async_send_to(net::buffer(*out), target, [out](const error_code&, std::size_t) {});
}

// The handler holds the shared_ptr, so the Tunnel stays alive after it is erased until its closed
// socket's receive completes. Only IPv4 senders are relayed, because BuildRoutedFrame cannot
// encode others; each reply refreshes last_active.
void HomeAgent::ReceiveTunnel(const std::shared_ptr<Tunnel>& tunnel) {
  tunnel->socket.async_receive_from(
      net::buffer(tunnel->buffer), tunnel->sender,
      [this, tunnel](const error_code& ec, std::size_t size) {
        if (ec == net::error::operation_aborted || stopped_ || !tunnel->socket.is_open()) return;
        if (!ec && tunnel->sender.address().is_v4()) {
          tunnel->last_active = std::chrono::steady_clock::now();
          auto frame =
              BuildRoutedFrame(tunnel->origin, tunnel->server, udp_server::FromAsio(tunnel->sender),
                               common::ByteView(tunnel->buffer.data(), size));
          if (frame) reply_(tunnel->session, std::move(*frame));
        }
        ReceiveTunnel(tunnel);
      });
}

// Matching on "session|" means a session id that is a prefix of another, such as "a" and "ab",
// does not close the other session's tunnels.
void HomeAgent::CloseSession(const std::string& session) {
  const std::string prefix = session + "|";
  std::erase_if(tunnels_, [&](const auto& entry) {
    if (!entry.first.starts_with(prefix)) return false;
    error_code ignored;
    entry.second->socket.close(ignored);
    return true;
  });
}

// Closes tunnels idle for at least TunnelIdleTimeout and checks every quarter of it, so a tunnel
// can outlast its last activity by up to about 1.25 times the timeout. For example, a 60 s timeout
// is checked every 15 s.
void HomeAgent::SweepIdle() {
  if (stopped_) return;
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(tunnels_, [&](const auto& entry) {
    if (now - entry.second->last_active < settings_.TunnelIdleTimeout) return false;
    error_code ignored;
    entry.second->socket.close(ignored);
    return true;
  });
  sweep_timer_.expires_after(settings_.TunnelIdleTimeout / 4);
  sweep_timer_.async_wait([this](const error_code& ec) {
    if (!ec) SweepIdle();
  });
}

// Cancelling the timers and closing the sockets makes pending handlers finish with
// operation_aborted; stopped_ also stops handlers that were already queued.
void HomeAgent::Stop() {
  if (stopped_) return;
  stopped_ = true;
  round_timer_.cancel();
  sweep_timer_.cancel();
  error_code ignored;
  search_.close(ignored);
  for (auto& [key, tunnel] : tunnels_) tunnel->socket.close(ignored);
  tunnels_.clear();
}

// Lists every entry in seen_ with the latest name and time recorded for that endpoint.
nlohmann::json HomeAgent::InterfacesJSON() const {
  auto list = nlohmann::json::array();
  for (const auto& [endpoint, seen] : seen_) {
    list.push_back({{"endpoint", endpoint},
                    {"name", seen.Name},
                    {"last_seen", common::FormatRFC3339(seen.LastSeen)}});
  }
  return list;
}

}  // namespace switchboard_sim
