/*
 * Implements the relay hub: HTTP routing for the token, status and loopback-only admin endpoints,
 * and the life of each WebSocket session from Opened through Received to Closed. peers_ holds open
 * sessions in the order they opened, and every broadcast, reply and admin action walks it; the
 * SessionInfo counters on each peer feed /status. Frames from a session go to the HomeAgent by
 * Forward. The agent's discovery items and replies come back through the callbacks set in the
 * constructor, which pass them on to peers not already Ending. Shutdown stops the agent, closes
 * every peer and, after a grace period, drops whatever connections are still tracked.
 */
#include "switchboard_sim/hub.h"

#include <boost/asio/steady_timer.hpp>
#include <charconv>
#include <cmath>
#include <optional>

#include "switchboard_sim/chaos.h"
#include "switchboard_sim/frames.h"
#include "wss_client/typed_message.h"

namespace switchboard_sim {

namespace net = boost::asio;
using nlohmann::json;

namespace {

// The token route: only a POST to exactly this path issues a token, and any query string is
// ignored when matching it.
constexpr std::string_view kTokenPath = "/api/remote-access/pinwarden/connection-details";
// The reason carried in the type-6 notice that End sends.
constexpr std::string_view kEndedByRelay = "ended by relay";
// Chaos frame counts: 100 when ?count is absent. Anything above the maximum is refused with 400
// before any frame is built.
constexpr std::uint64_t kDefaultChaosCount = 100;
constexpr std::uint64_t kMaxChaosCount = 1'000'000;

// A plain-text reply that keeps the request's HTTP version and keep-alive choice; prepare_payload
// sets Content-Length from the body.
Response Text(const Request& request, http::status status, std::string body) {
  Response response(status, request.version());
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// Always 200. error_handler_t::replace swaps invalid UTF-8 in strings for replacement characters
// instead of throwing during dump, and a trailing newline ends the body.
Response JSON(const Request& request, const json& body) {
  Response response(http::status::ok, request.version());
  response.set(http::field::content_type, "application/json");
  response.body() = body.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  response.keep_alive(request.keep_alive());
  response.prepare_payload();
  return response;
}

// The target up to the first '?', so routes match regardless of the query: "/status?x=1" gives
// "/status".
std::string_view PathOf(const Request& request) {
  std::string_view target = request.target();
  return target.substr(0, target.find('?'));
}

// Walks one or two nested keys and returns the string found. It returns "" when a level is missing
// or not an object, or when the leaf is not a string. For example (claims, "device", "DeviceUUID")
// yields claims.device.DeviceUUID; an empty b stops the walk after a.
std::string ClaimText(const json& claims, std::string_view a, std::string_view b = {}) {
  const json* node = &claims;
  for (const std::string_view name : {a, b}) {
    if (name.empty()) break;
    if (!node->is_object()) return "";
    const auto it = node->find(name);
    if (it == node->end()) return "";
    node = &*it;
  }
  return node->is_string() ? node->get<std::string>() : "";
}

// A whole number from the query, fallback when absent, nothing when malformed.
std::optional<std::uint64_t> QueryNumber(const Request& request, std::string_view name,
                                         std::uint64_t fallback) {
  const std::string_view target = request.target();
  const auto question = target.find('?');
  if (question == std::string_view::npos) return fallback;
  std::string_view query = target.substr(question + 1);
  // Splits on '&' one pair at a time, and the first pair named exactly name wins. For
  // "?count=5&seed=2" and name seed, the pair "count=5" is skipped and "seed=2" gives 2. A pair
  // "counter=3" is skipped for count because the character after the name is not '='.
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    if (!pair.starts_with(name) || pair.size() <= name.size() || pair[name.size()] != '=') {
      continue;
    }
    const std::string_view text = pair.substr(name.size() + 1);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // An empty value, a sign or trailing text such as "5x" makes the result malformed rather than
    // falling back.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return {};
    return value;
  }
  return fallback;
}

std::string WsBase(std::string_view base_url) {
  if (base_url.starts_with("https://")) return "wss://" + std::string(base_url.substr(8));
  return "ws://" + std::string(base_url.substr(7));
}

// Rounds to the nearest nanosecond: 2.5 s becomes 2'500'000'000 ns.
std::chrono::nanoseconds IntervalOf(double seconds) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

}  // namespace

// token_settings_ and agent_ are built from options_ and base_url_, which the header's member
// order places before them; reordering those members would read them uninitialized. The agent's
// callbacks call back into this hub for log lines, discovery items and replies.
Hub::Hub(net::io_context& io, Options options, std::string key, std::string pin,
         std::string base_url, Log log)
    : io_(io),
      options_(std::move(options)),
      key_(std::move(key)),
      pin_(std::move(pin)),
      base_url_(std::move(base_url)),
      log_(std::move(log)),
      home_(HomeIdentity::Random()),
      token_settings_{WsBase(base_url_),
                      options_.Country,
                      options_.RelayName,
                      options_.DeviceVersion,
                      options_.DeviceProtocolVersion,
                      options_.TokenLifetimeSeconds},
      agent_(
          io,
          HomeAgentSettings{options_.KNX, options_.SearchInterface,
                            IntervalOf(options_.IntervalSeconds),
                            IntervalSecondsFor(options_.IntervalSeconds), std::chrono::seconds(120),
                            options_.InterfacesPerSession},
          [this](std::string line) { log_(std::move(line)); },
          [this](std::string item) { BroadcastDiscovery(item); },
          [this](const std::string& session, common::Bytes frame) {
            ReplyTo(session, std::move(frame));
          }) {}

common::Status Hub::Start() {
  // Only the agent needs starting, so its failure is the hub's failure.
  return agent_.Start();
}

void Hub::Track(const std::shared_ptr<Connection>& connection) {
  // Expired entries are pruned on every call, so the list holds the live connections rather than
  // every one ever accepted.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
}

void Hub::Shutdown(std::chrono::milliseconds grace) {
  // Runs once; later calls return at once.
  if (shutting_down_) return;
  shutting_down_ = true;
  agent_.Stop();
  for (const auto& peer : peers_) {
    // Ending is set before Close so that Notify, BroadcastDiscovery and ReplyTo send nothing more
    // to these peers.
    peer->Info.Ending = true;
    peer->Close(1001);
  }
  // The timer is shared with its handler, and the handler holds the hub through shared_from_this,
  // so both outlive this call; the hub must therefore be owned by a shared_ptr. The error code is
  // ignored, so a cancelled wait still drops the connections.
  auto timer = std::make_shared<net::steady_timer>(io_, grace);
  timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
    for (const auto& weak : self->connections_) {
      if (auto connection = weak.lock()) connection->Drop();
    }
    self->connections_.clear();
    // Silent sessions read no more, so no read error ever takes them out of the list.
    self->peers_.clear();
  });
}

// Admin POSTs from a non-loopback address get 403 before their path is examined. An admin path
// that matches nothing falls through to 404.
Response Hub::Handle(const Request& request, const net::ip::address& peer) {
  const std::string_view path = PathOf(request);
  const bool post = request.method() == http::verb::post;
  if (path == kTokenPath && post) return TokenRoute(request, peer);
  if (path == "/status" && request.method() == http::verb::get) return StatusRoute(request);
  if (path.starts_with("/admin/") && post) {
    if (!peer.is_loopback()) return Text(request, http::status::forbidden, "loopback only\n");
    // Checked before the prefix branch. end-all answers "ended" even when no session was open.
    if (path == "/admin/sessions/end-all") {
      End("");
      return Text(request, http::status::ok, "ended\n");
    }
    constexpr std::string_view kPrefix = "/admin/sessions/";
    // "/admin/sessions/abc/chaos" splits into id "abc" and action "chaos". "/admin/sessions/abc"
    // has no slash and "/admin/sessions//end" has an empty id, so both end as 404.
    if (path.starts_with(kPrefix)) {
      const std::string_view rest = path.substr(kPrefix.size());
      const auto slash = rest.find('/');
      if (slash != std::string_view::npos && slash > 0) {
        return SessionRoute(request, rest.substr(0, slash), rest.substr(slash + 1));
      }
    }
  }
  // A request for /ws that reaches here carried no upgrade.
  if (path == "/ws") {
    return Text(request, http::status::bad_request, "WebSocket upgrade required\n");
  }
  return Text(request, http::status::not_found, "not found\n");
}

// Maps an action to End, Silence or Chaos. An unknown id gives 404 "unknown session", and an
// unknown action a plain 404.
Response Hub::SessionRoute(const Request& request, std::string_view id, std::string_view action) {
  const auto unknown = [&] { return Text(request, http::status::not_found, "unknown session\n"); };
  if (action == "end") return End(id) ? Text(request, http::status::ok, "ended\n") : unknown();
  if (action == "silence") {
    return Silence(id) ? Text(request, http::status::ok, "silent\n") : unknown();
  }
  if (action == "chaos") {
    const auto count = QueryNumber(request, "count", kDefaultChaosCount);
    const auto seed = QueryNumber(request, "seed", 1);
    // count may be 0, which sends nothing but still answers 200; a missing seed means 1.
    if (!count || !seed || *count > kMaxChaosCount) {
      return Text(request, http::status::bad_request,
                  fmt::format("count 0-{} and seed must be whole numbers\n", kMaxChaosCount));
    }
    if (!Chaos(id, *count, *seed)) return unknown();
    return Text(request, http::status::ok, fmt::format("sent {}\n", *count));
  }
  return Text(request, http::status::not_found, "not found\n");
}

Response Hub::TokenRoute(const Request& request, const net::ip::address& peer) {
  // Parses without throwing: a body that is not JSON becomes discarded and gets 400.
  const json body = json::parse(request.body(), nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    log_("token request with a body that is not a JSON object: 400");
    return Text(request, http::status::bad_request, "invalid JSON\n");
  }
  const auto pin = body.find("PIN");
  // The PIN must be a JSON string equal to the configured one; a number such as 123456 is refused
  // like a wrong PIN.
  if (pin == body.end() || !pin->is_string() || pin->get<std::string>() != pin_) {
    log_("token request with a wrong or missing PIN: 401");
    return Text(request, http::status::unauthorized, "invalid PIN\n");
  }
  // The claims carry the caller's address and the issue time. The token is signed with key_, the
  // same key Authorize verifies against.
  const json claims = BuildClaims(token_settings_, home_, peer.to_string(), common::Clock::now());
  log_(fmt::format("token issued to {}", peer.to_string()));
  return JSON(request, json{{"token", SignHS256(claims, key_)}});
}

// latency_ms is null until the session sends a latency report, and it is given in milliseconds:
// 1500 microseconds shows as 1.5.
Response Hub::StatusRoute(const Request& request) const {
  auto sessions = json::array();
  for (const auto& peer : peers_) {
    const SessionInfo& info = peer->Info;
    sessions.push_back({
        {"id", info.ID},
        {"client_id", info.ClientID},
        {"device", info.DeviceUUID},
        {"opened_at", common::FormatRFC3339(info.OpenedAt)},
        {"latency_ms",
         info.LatencyUs ? json(static_cast<double>(*info.LatencyUs) / 1000.0) : json(nullptr)},
        {"frames_in", info.FramesIn},
        {"frames_out", info.FramesOut},
        {"bytes_in", info.BytesIn},
        {"bytes_out", info.BytesOut},
        {"websocket_pings", info.WebSocketPings},
        {"silent", info.Silent},
    });
  }
  return JSON(request, json{{"sessions", sessions}, {"interfaces", agent_.InterfacesJSON()}});
}

// A missing Authorization header fails with ErrBadToken. Otherwise the token taken from the header
// is checked against key_ at the current time.
common::Result<json> Hub::Authorize(const Request& request) const {
  const auto field = request.find(http::field::authorization);
  if (field == request.end()) return common::Fail(common::Wrap(ErrBadToken, "no Authorization"));
  return VerifyHS256(TokenFromAuthorization(field->value()), key_, common::Clock::now());
}

// Fills SessionInfo from the claims first, so even a session refused during shutdown is logged
// with its device. A refused session never joins peers_, so its later Closed finds nothing and
// returns. Other sessions hear of the connect before the new peer joins the list.
void Hub::Opened(const std::shared_ptr<Peer>& peer, const json& claims) {
  peer->Info.DeviceUUID = ClaimText(claims, "device", "DeviceUUID");
  peer->Info.DeviceToProjectUUID = ClaimText(claims, "DeviceToProjectUUID");
  // iat is read only when it is numeric; otherwise IssuedAt stays kZeroTime, and End's notice
  // carries that value.
  if (const auto iat = claims.find("iat"); iat != claims.end() && iat->is_number()) {
    peer->Info.IssuedAt = common::Time(std::chrono::seconds(iat->get<std::int64_t>()));
  }
  peer->Info.OpenedAt = common::Clock::now();
  log_(fmt::format("session {} opened (device {})", peer->Info.ID, peer->Info.DeviceUUID));
  if (shutting_down_) {
    peer->Close(1001);
    return;
  }
  Notify(*peer, "connect", "");
  peers_.push_back(peer);
}

// Does nothing for a peer not in peers_, so a second Closed for the same session has no effect.
// The peer leaves the list before Notify, so it is not told of its own disconnect.
void Hub::Closed(const std::shared_ptr<Peer>& peer, std::string_view why) {
  const auto it = std::find(peers_.begin(), peers_.end(), peer);
  if (it == peers_.end()) return;
  peers_.erase(it);
  agent_.CloseSession(peer->Info.ID);
  log_(fmt::format("session {} closed ({})", peer->Info.ID, why));
  Notify(*peer, "disconnect", why);
}

// Tells every other session of the same DeviceToProjectUUID about a connect or disconnect.
// Sessions whose claims lacked that value all share "" and so hear of each other.
void Hub::Notify(const Peer& about, std::string_view event, std::string_view reason) {
  const auto now = common::Clock::now();
  for (const auto& other : peers_) {
    if (other.get() == &about || other->Info.Ending ||
        other->Info.DeviceToProjectUUID != about.Info.DeviceToProjectUUID) {
      continue;
    }
    const std::string content = NotifyJSON(event, about.Info.ID, kUserRole, reason, now);
    SendTo(*other, wss_client::BuildFrame(wss_client::MessageTypeNotify, common::AsBytes(content)));
  }
}

// Every outgoing frame passes here, so FramesOut and BytesOut are counted before Send.
void Hub::SendTo(Peer& peer, common::Bytes frame) {
  ++peer.Info.FramesOut;
  peer.Info.BytesOut += frame.size();
  peer.Send(std::move(frame));
}

// Counts the raw message before decoding, so malformed frames still show in frames_in and
// bytes_in.
void Hub::Received(Peer& peer, common::ByteView raw) {
  ++peer.Info.FramesIn;
  peer.Info.BytesIn += raw.size();
  const auto frame = wss_client::DecodeFrame(raw);
  if (!frame) {
    log_(
        fmt::format("session {}: dropped a malformed frame of {} bytes", peer.Info.ID, raw.size()));
    return;
  }
  const std::string& id = peer.Info.ID;
  switch (frame->Type) {
    case wss_client::MessageTypeUDP:
      // Type-1 content goes to the agent unchanged, and the agent's answers come back through
      // ReplyTo.
      agent_.Forward(id, frame->Content);
      break;
    case wss_client::MessageTypePing:
      // Pings are echoed with the same content.
      SendTo(peer, wss_client::BuildFrame(wss_client::MessageTypePing, frame->Content));
      break;
    case wss_client::MessageTypeLatency: {
      if (frame->Content.size() != 8) {
        log_(fmt::format("session {}: dropped a latency report of {} bytes", id,
                         frame->Content.size()));
        break;
      }
      // The 8 bytes are a big-endian count of microseconds: 00 00 00 00 00 00 03 E8 gives 1000.
      // The answer is a table that pairs it with the home's own interface latency.
      std::uint64_t bits = 0;
      for (const std::uint8_t b : frame->Content) bits = bits << 8 | b;
      peer.Info.LatencyUs = static_cast<std::int64_t>(bits);
      const std::string table =
          LatencyTableJSON(id, *peer.Info.LatencyUs, "home-" + peer.Info.DeviceUUID,
                           agent_.InterfaceLatencyUs(), common::Clock::now());
      SendTo(peer, wss_client::BuildFrame(wss_client::MessageTypeLatency, common::AsBytes(table)));
      break;
    }
    case wss_client::MessageTypeMetadata: {
      // Only a string client_id is kept; other metadata, and text that is not JSON, is only
      // logged.
      const json metadata = json::parse(common::AsText(frame->Content), nullptr, false);
      if (metadata.is_object()) {
        if (const auto client = metadata.find("client_id");
            client != metadata.end() && client->is_string()) {
          peer.Info.ClientID = client->get<std::string>();
        }
      }
      log_(fmt::format("session {}: metadata received: {}", id,
                       metadata.is_discarded()
                           ? "(not JSON)"
                           : metadata.dump(-1, ' ', false, json::error_handler_t::replace)));
      break;
    }
    case wss_client::MessageTypeDisconnect: {
      // The reason is a JSON object's string field, or else the whole content as text. The session
      // is only logged here, not closed.
      const json notice = json::parse(common::AsText(frame->Content), nullptr, false);
      const std::string reason =
          notice.is_object() && notice.contains("reason") && notice["reason"].is_string()
              ? notice["reason"].get<std::string>()
              : std::string(common::AsText(frame->Content));
      log_(fmt::format("session {}: disconnect received, reason {:?}", id, reason));
      break;
    }
    default:
      log_(fmt::format("session {}: ignored a frame of type {}", id, frame->Type));
  }
}

bool Hub::End(std::string_view id) {
  bool found = false;
  // Iterates over a copy of peers_ so that Close may change the list without disturbing the loop.
  // Sessions already Ending are skipped but still count as found when their id matches. Each ended
  // session gets the type-6 notice before the close with code 1000.
  for (const auto& peer : std::vector(peers_)) {
    if ((!id.empty() && peer->Info.ID != id) || peer->Info.Ending) {
      found = found || peer->Info.ID == id;
      continue;
    }
    found = true;
    const std::string notice = DisconnectJSON(peer->Info.IssuedAt, kEndedByRelay);
    SendTo(*peer,
           wss_client::BuildFrame(wss_client::MessageTypeDisconnect, common::AsBytes(notice)));
    peer->Info.Ending = true;
    peer->Close(1000);
    log_(fmt::format("session {} ended by the relay", peer->Info.ID));
  }
  return found;
}

// Returns the first session with the id, Ending and silent ones included; the pointer stays valid
// only while the session is in peers_.
Peer* Hub::Find(std::string_view id) const {
  for (const auto& peer : peers_) {
    if (peer->Info.ID == id) return peer.get();
  }
  return nullptr;
}

bool Hub::Chaos(std::string_view id, std::size_t count, std::uint64_t seed) {
  Peer* peer = Find(id);
  if (peer == nullptr) return false;
  log_(fmt::format("session {}: sending {} chaos frames (seed {})", id, count, seed));
  // The frames are built from the last search response the agent saw, which is empty until an
  // interface has answered.
  for (auto& frame : ChaosFrames(count, seed, agent_.LastSearchResponse())) {
    SendTo(*peer, std::move(frame));
  }
  return true;
}

// The session stays in peers_, so Find still reaches it and SendTo still counts frames for it,
// although Peer::Silence drops them.
bool Hub::Silence(std::string_view id) {
  Peer* peer = Find(id);
  if (peer == nullptr) return false;
  peer->Info.Silent = true;
  peer->Silence();
  log_(fmt::format("session {} goes silent", id));
  return true;
}

// Each discovery item goes to every session not Ending and is counted in that session's
// frames_out.
void Hub::BroadcastDiscovery(const std::string& item) {
  for (const auto& peer : peers_) {
    if (peer->Info.Ending) continue;
    SendTo(*peer,
           wss_client::BuildFrame(wss_client::MessageTypeKNXDiscovery, common::AsBytes(item)));
  }
}

// Sends to the first non-Ending session with that id; a reply for a closed or unknown session is
// dropped.
void Hub::ReplyTo(const std::string& session, common::Bytes frame) {
  for (const auto& peer : peers_) {
    if (peer->Info.ID == session && !peer->Info.Ending) return SendTo(*peer, std::move(frame));
  }
}

}  // namespace switchboard_sim
