/*
 * Implements the test helpers: one-shot HTTP over Beast, a raw WebSocket upgrade probe, simulator
 * start-up with defaults, token fetching, polling, and a relay client wired to a recorder. Connect
 * chains them. GetToken posts the PIN to the token route, and the token's RelayAPI claim gives the
 * relay URL. The client's typed messages then land in a Recorder that tests read under its mutex.
 */
#include "sim_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "controller/base/token_claims.h"

namespace sim_test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Each call uses its own io_context and a fresh TCP connection to loopback. The 5 s deadline
// bounds connect, write and read, and any failure throws rather than returning a status.
http::response<http::string_body> RoundTrip(std::uint16_t port,
                                            http::request<http::string_body> request) {
  net::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(5));
  stream.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  request.set(http::field::host, "127.0.0.1");
  // prepare_payload sets Content-Length from the body, so the server knows where the request ends.
  request.prepare_payload();
  http::write(stream, request);
  beast::flat_buffer buffer;
  http::response<http::string_body> response;
  http::read(stream, buffer, response);
  beast::error_code ignored;
  // Shutdown errors are ignored because the response has already been read.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  return response;
}

}  // namespace

HttpAnswer Http(std::uint16_t port, std::string_view method, std::string_view target,
                std::string body, std::vector<std::pair<std::string, std::string>> headers) {
  // 11 selects HTTP/1.1; string_to_verb yields Beast's unknown verb for a name it does not know.
  http::request<http::string_body> request(http::string_to_verb(method), target, 11);
  // Caller headers go in before the body; set replaces any earlier header of the same name.
  for (auto& [name, value] : headers) request.set(name, value);
  request.body() = std::move(body);
  const auto response = RoundTrip(port, std::move(request));
  return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

unsigned UpgradeStatus(std::uint16_t port,
                       std::vector<std::pair<std::string, std::string>> headers) {
  http::request<http::string_body> request(http::verb::get, "/ws", 11);
  request.set(http::field::connection, "Upgrade");
  request.set(http::field::upgrade, "websocket");
  request.set(http::field::sec_websocket_version, "13");
  request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  for (auto& [name, value] : headers) request.set(name, value);
  return RoundTrip(port, std::move(request)).result_int();
}

std::unique_ptr<switchboard_sim::Simulator> StartSim(switchboard_sim::Options options) {
  // Listen is always overwritten with loopback port 0, so callers cannot choose it; the PIN falls
  // back to 123456 only when empty.
  options.Listen = switchboard_sim::ParseIPv4Endpoint("127.0.0.1:0").value();
  if (options.PIN.empty()) options.PIN = "123456";
  // The log callback discards every line.
  auto sim = switchboard_sim::Simulator::Start(std::move(options), [](std::string_view) {});
  if (!sim) throw std::runtime_error("simulator: " + sim.error().Message());
  return std::move(*sim);
}

std::string GetToken(const switchboard_sim::Simulator& sim) {
  const auto answer =
      Http(sim.Port(), "POST", "/api/remote-access/pinwarden/connection-details",
           nlohmann::json{{"PIN", sim.PIN()}}.dump(), {{"Content-Type", "application/json"}});
  // Any answer other than 200 throws, with the body holding the refusal text.
  if (answer.Status != 200) throw std::runtime_error("token server answered " + answer.Body);
  return nlohmann::json::parse(answer.Body).at("token").get<std::string>();
}

bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // pred gets one last check at the deadline, so a condition that turned true during the final
    // sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void Recorder::OnTypedMessage(const wss_client::TypedMessage& message) {
  const std::lock_guard lock(mu_);
  messages_.push_back(message);
}

std::vector<wss_client::TypedMessage> Recorder::OfType(std::uint16_t type) const {
  const std::lock_guard lock(mu_);
  std::vector<wss_client::TypedMessage> out;
  for (const auto& m : messages_) {
    if (m.Type == type) out.push_back(m);
  }
  return out;
}

std::size_t Recorder::Count() const {
  const std::lock_guard lock(mu_);
  return messages_.size();
}

Connected Connect(const switchboard_sim::Simulator& sim, bool pings,
                  const wss_client::Timings& timing) {
  const std::string token = GetToken(sim);
  wss_client::ClientParams params;
  params.ApplicationVersion = "1.2.0";
  // With pings off, the interval is 3600000 ms, one hour, so no ping runs during a test.
  params.PingParams = {pings, std::chrono::milliseconds(pings ? 50 : 3600000),
                       std::chrono::minutes(10)};
  params.Timing = timing;
  // Dialled the way the application does: the token's relay address with "/ws" appended.
  auto claims = controller::ExtractTokenClaims(token);
  if (!claims) throw std::runtime_error("token: " + claims.error().Message());
  const std::string url = claims->RelayAPI + "/ws";
  // The shared Recorder stays the client's handler, so messages keep arriving after Connect
  // returns.
  Connected connected{wss_client::NewClient(url, params), std::make_shared<Recorder>()};
  connected.Client->SetMessageHandler(connected.Received);
  // The token provider hands back the same fetched token on every call.
  if (!connected.Client->Connect([token]() -> common::Result<std::string> { return token; })) {
    throw std::runtime_error("connect failed");
  }
  // Connect only starts the client; the helper waits up to 5 s for IsConnected and throws
  // otherwise.
  if (!WaitFor([&] { return connected.Client->IsConnected(); })) {
    throw std::runtime_error("relay client did not connect");
  }
  return connected;
}

}  // namespace sim_test
