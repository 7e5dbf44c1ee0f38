/*
 * Drives the simulator's home-agent side against a fake KNX IP interface on loopback UDP.
 * FakeInterface runs a background thread that records every datagram. It answers search and
 * connect frames with captured fixtures, sent to the address in the frame's first HPAI rather than
 * back to the sender. SimFor points a simulator at that interface with a 0.2 s interval. Each test
 * then connects a relay client through sim_test::Connect, waits for what the relay forwards, and
 * checks the fake's record, the relay's typed messages and the /status JSON against each other.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/base64.h"
#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/utils/hpai.h"
#include "sim_client.h"
#include "switchboard_sim/frames.h"

namespace {

namespace net = boost::asio;
using udp = net::ip::udp;
using nlohmann::json;
using sim_test::WaitFor;

// A KNX IP interface on 127.0.0.1 that answers where the request's first HPAI says, as a real
// one does: searches with the captured search response, connects with the captured response.
class FakeInterface {
 public:
  // Binding port 0 lets the system pick a free port, which Endpoint reads back. Non-blocking mode
  // lets Serve check stop_ between receives instead of sitting in receive_from, which would keep
  // the destructor's join waiting.
  FakeInterface() : socket_(io_, udp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0)) {
    socket_.non_blocking(true);
    thread_ = std::thread([this] { Serve(); });
  }
  // Setting stop_ and then joining relies on Serve's polling loop, which sees the flag within
  // about one 5 ms sleep.
  ~FakeInterface() {
    stop_ = true;
    thread_.join();
  }

  udp_server::UDPEndpoint Endpoint() const {
    return switchboard_sim::ParseIPv4Endpoint("127.0.0.1:" +
                                              std::to_string(socket_.local_endpoint().port()))
        .value();
  }

  struct Received {
    common::Bytes Frame;
    udp::endpoint Sender;
  };
  // Returns a copy taken under the lock, so tests can scan it while Serve keeps appending.
  std::vector<Received> Got() const {
    const std::lock_guard lock(mu_);
    return received_;
  }

 private:
  void Serve() {
    std::array<std::uint8_t, 2048> buffer{};
    while (!stop_) {
      udp::endpoint sender;
      boost::system::error_code ec;
      // On the non-blocking socket an empty queue comes back as an error; every error is treated
      // alike and just waits 5 ms.
      const std::size_t n = socket_.receive_from(net::buffer(buffer), sender, 0, ec);
      if (ec) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      // Only the n received bytes are kept, not the whole 2048-byte buffer.
      common::Bytes frame(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
      {
        const std::lock_guard lock(mu_);
        received_.push_back({frame, sender});
      }
      const auto hpais = knx_discovery::utils::GetHPAIsFromMessage(frame);
      // Frames without an HPAI, or shorter than the 4 bytes whose last two hold the service type,
      // are recorded but never answered.
      if (!hpais || hpais->empty() || frame.size() < 4) continue;
      // Replies go to the first HPAI's address and port, not to sender, so a reply only reaches
      // the simulator if it wrote its own socket there.
      const udp::endpoint reply_to(net::ip::address_v4((*hpais)[0].Address), (*hpais)[0].Port);
      // Big-endian service word from bytes 2 and 3; for example, bytes 0x02 0x05 give 0x0205.
      const std::uint16_t service = static_cast<std::uint16_t>(frame[2] << 8 | frame[3]);
      const char* answer = service == 0x0201   ? "search_response"
                           : service == 0x0205 ? "connect_response_tunnel"
                                               : nullptr;
      // Every other service type gets no reply; a send error lands in ec and is not checked.
      if (answer != nullptr)
        socket_.send_to(net::buffer(knx_fixtures::Load(answer)), reply_to, 0, ec);
    }
  }

  net::io_context io_;
  udp::socket socket_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Received> received_;
};

// copies sets InterfacesPerSession; the copies test shows 3 giving three made-up interfaces beside
// the real one. The 0.2 s interval keeps rounds short enough for the tests' waits.
std::unique_ptr<switchboard_sim::Simulator> SimFor(const FakeInterface& knx, int copies = 0) {
  switchboard_sim::Options options;
  options.InterfacesPerSession = copies;
  options.KNX = {knx.Endpoint()};
  options.IntervalSeconds = 0.2;
  return sim_test::StartSim(options);
}

TEST(HomeAgent, SendsEachSearchResponseAsADiscoveryItem) {
  FakeInterface knx;
  const auto sim = SimFor(knx);
  const auto c = sim_test::Connect(*sim);
  // Two intervals and some slack for a loaded machine.
  ASSERT_TRUE(
      WaitFor([&] { return !c.Received->OfType(wss_client::MessageTypeKNXDiscovery).empty(); },
              std::chrono::milliseconds(1500)));
  // The item's data field carries the interface's answer as base64; it must decode to exactly the
  // fixture the fake sent.
  const auto item = json::parse(
      common::AsText(c.Received->OfType(wss_client::MessageTypeKNXDiscovery)[0].Content));
  EXPECT_EQ(common::Base64Decode(item["data"].get<std::string>()).value(),
            knx_fixtures::Load("search_response"));
  EXPECT_EQ(item["intervalSeconds"], 1);
  EXPECT_EQ(item["address"], knx.Endpoint().String());

  // The search named the agent's own socket, the one the answer came back to.
  const auto got = knx.Got();
  ASSERT_FALSE(got.empty());
  // The search holds exactly one HPAI, and its port equals the port the frame came from, which is
  // how the fake's reply reaches the simulator.
  const auto hpais = knx_discovery::utils::GetHPAIsFromMessage(got[0].Frame).value();
  ASSERT_EQ(hpais.size(), 1u);
  EXPECT_EQ(hpais[0].Port, got[0].Sender.port());

  // /status lists only interfaces that answered; here the single entry must carry the fake's
  // endpoint and the expected name.
  const auto status = json::parse(sim_test::Http(sim->Port(), "GET", "/status").Body);
  ASSERT_EQ(status["interfaces"].size(), 1u);
  EXPECT_EQ(status["interfaces"][0]["endpoint"], knx.Endpoint().String());
  EXPECT_EQ(status["interfaces"][0]["name"], "Tovra Test Interface");
}

// A routed frame addressed to the fake must be unwrapped and sent over UDP. The fake's answer must
// come back wrapped in a routing header with the same origin, server and target.
TEST(HomeAgent, TunnelsAConnectRequestAndReturnsTheAnswerWithTheSameEndpoints) {
  FakeInterface knx;
  const auto sim = SimFor(knx);
  const auto c = sim_test::Connect(*sim);
  const auto origin = switchboard_sim::ParseIPv4Endpoint("127.0.0.1:50001").value();
  const auto server = switchboard_sim::ParseIPv4Endpoint("127.0.0.1:20002").value();
  const common::Bytes request = knx_fixtures::Load("connect_request_tunnel");
  const auto frame = switchboard_sim::BuildRoutedFrame(origin, server, knx.Endpoint(), request);
  ASSERT_TRUE(frame.has_value());
  ASSERT_TRUE(c.Client->SendMessage(*frame).has_value());

  auto connects = [&] {
    std::vector<FakeInterface::Received> out;
    for (const auto& r : knx.Got()) {
      // Keeps frames whose service bytes are 0x02 0x05, the type the fake answers with the connect
      // response.
      if (r.Frame.size() > 3 && r.Frame[2] == 0x02 && r.Frame[3] == 0x05) out.push_back(r);
    }
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !connects().empty(); }));
  const auto arrived = connects()[0];
  const auto hpais = knx_discovery::utils::GetHPAIsFromMessage(arrived.Frame).value();
  // Both HPAIs of the forwarded request must point at the simulator's own loopback socket, so that
  // the fake's reply returns to it.
  ASSERT_EQ(hpais.size(), 2u);
  for (const auto& hpai : hpais) {
    EXPECT_EQ(hpai.Address, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
    EXPECT_EQ(hpai.Port, arrived.Sender.port());
  }
  // Everything but the HPAIs travels unchanged.
  ASSERT_EQ(arrived.Frame.size(), request.size());
  // The first 22 bytes hold the 6-byte header and the two 8-byte HPAIs, already checked above. The
  // equal size checked above keeps this range inside both frames.
  EXPECT_TRUE(std::equal(request.begin() + 22, request.end(), arrived.Frame.begin() + 22));

  auto answers = [&] {
    std::vector<wss_client::TypedMessage> out;
    for (const auto& m : c.Received->OfType(wss_client::MessageTypeUDP)) out.push_back(m);
    return out;
  };
  ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
  const common::Bytes content = answers()[0].Content;
  // The first 18 bytes of the answer are the routing header parsed here; everything after it must
  // be the fake's connect response unchanged.
  const auto header = switchboard_sim::ParseRoutingHeader(content);
  ASSERT_TRUE(header.has_value());
  EXPECT_EQ(header->Origin, origin);
  EXPECT_EQ(header->Server, server);
  EXPECT_EQ(header->Target, knx.Endpoint());
  EXPECT_EQ(common::Bytes(content.begin() + 18, content.end()),
            knx_fixtures::Load("connect_response_tunnel"));

  const auto status = json::parse(sim_test::Http(sim->Port(), "GET", "/status").Body);
  // frames_in counts frames the relay took from this client; the routed connect request alone
  // makes it at least 1.
  EXPECT_GE(status["sessions"][0]["frames_in"].get<int>(), 1);
}

// With 3 copies, each round yields 4 items: the real interface, then three made-up ones whose
// names carry the suffixes 2, 3 and 4. All four use the fake's address.
TEST(HomeAgent, ReportsTheMadeUpCopiesBesideTheRealInterfaceEveryRound) {
  FakeInterface knx;
  const auto sim = SimFor(knx, 3);
  const auto c = sim_test::Connect(*sim);
  auto items = [&] {
    std::vector<json> out;
    for (const auto& m : c.Received->OfType(wss_client::MessageTypeKNXDiscovery)) {
      out.push_back(json::parse(common::AsText(m.Content)));
    }
    return out;
  };
  // 8 items are two full rounds of 4; the 3 s limit leaves room beyond the 0.2 s interval.
  ASSERT_TRUE(WaitFor([&] { return items().size() >= 8; }, std::chrono::seconds(3)));
  const auto got = items();
  for (std::size_t i = 0; i < 8; ++i) {
    static const std::array<std::string, 4> kNames = {
        "Tovra Test Interface", "Tovra Test Interface 2", "Tovra Test Interface 3",
        "Tovra Test Interface 4"};
    // i % 4 maps later items back to the same names; for example, index 6 expects the name with
    // suffix 3.
    EXPECT_EQ(got[i]["deviceName"], kNames[i % 4]) << i;
    EXPECT_EQ(got[i]["address"], knx.Endpoint().String()) << i;
    // Each round repeats the same four, byte for byte.
    if (i >= 4) {
      EXPECT_EQ(got[i]["data"], got[i - 4]["data"]) << i;
    }
  }
  // Only the real interface answered the home's search.
  const auto status = json::parse(sim_test::Http(sim->Port(), "GET", "/status").Body);
  // The made-up copies appear only as discovery items; /status still lists one interface.
  EXPECT_EQ(status["interfaces"].size(), 1u);
}

}  // namespace
