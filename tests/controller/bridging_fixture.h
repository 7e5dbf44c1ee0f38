/*
 * A test fixture for the KNX bridging tests. BridgingTest gives each test a fresh
 * RemoteController, stops it in TearDown, and pairs it with a test relay. Connect hands the
 * controller a token that names that relay, then polls until the binding reports itself connected.
 * The other helpers read back what the controller did: its UDP server components in the lifecycle
 * manager, a binding's discovery cache, and the typed frames the relay received. ToolSocket plays
 * the engineering tool on loopback, and the free functions build the tokens and discovery payloads
 * that the tests feed in.
 */
#pragma once

// A controller with bindings connected to a real test relay, plus a tool-side UDP socket, for
// the KNX bridging tests.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "controller/base/binding.h"
#include "controller/bindings/remote_controller.h"
#include "fixtures/knx/knx_fixtures.h"
#include "support/test_relay.h"
#include "support/tokens.h"
#include "udp_server/endpoint.h"
#include "wss_client/typed_message.h"

namespace bridging_test {

using namespace std::chrono_literals;
using controller::BindingPtr;
using controller::ControllerPtr;
using nlohmann::json;

// The relay URL goes into relay.API, which is how the controller finds the test relay. The payload
// is passed to UnsignedToken, and iat defaults to 1000 unless a test wants tokens that differ.
inline std::string MakeToken(const std::string& relay, const std::string& device,
                             std::int64_t iat = 1000) {
  const json payload = {{"iat", iat},
                        {"exp", 4102444800},
                        {"role", "integrator"},
                        {"device",
                         {{"DeviceUUID", device},
                          {"KNXRemoteAccessVersion", "1.2"},
                          {"KNXRemoteAccessProtocolVersion", 1}}},
                        {"relay", {{"API", relay}, {"Country", "de"}}}};
  return test_support::UnsignedToken(payload);
}

// A type-5 item as the home sends it.
// Runs a shell command line; whether it succeeded.
inline bool Shell(const std::string& command) {
  // std::system returns a nonzero value both when the command fails and when no shell could run
  // it, so both count as false here.
  return std::system(command.c_str()) == 0;
}

// The response bytes travel base64-encoded in data, while dataSize carries their raw length.
// interval defaults to 10 seconds, and the item is returned as the bytes of its JSON text.
inline common::Bytes DiscoveryItem(common::ByteView response, int interval = 10) {
  const json item = {{"deviceName", "remote"},
                     {"address", "192.168.1.50:3671"},
                     {"timestamp", "2024-05-01T12:00:00Z"},
                     {"dataSize", response.size()},
                     {"data", common::Base64Encode(response)},
                     {"intervalSeconds", interval}};
  const std::string text = item.dump();
  return {text.begin(), text.end()};
}

// knxd's search response with another friendly name and serial number.
inline common::Bytes SearchResponse(const std::string& name, std::uint8_t serialTail = 0x06) {
  common::Bytes frame = knx_fixtures::Load("search_response");
  // Clears the 30 bytes from offset 38 before copying, so a short name is padded with zeros. For
  // example, "Home dev-1" fills 10 bytes and leaves 20 zeros; a name longer than 30 characters is
  // cut to 30.
  std::fill(frame.begin() + 38, frame.begin() + 68, 0);
  std::copy(name.begin(), name.begin() + std::min<std::size_t>(name.size(), 30),
            frame.begin() + 38);
  // Changing this byte lets two homes' responses differ, as the 0x01 and 0x02 cases do.
  frame[27] = serialTail;  // last byte of the serial number
  return frame;
}

// A blocking UDP socket on 127.0.0.1 with a receive timeout: the engineering tool.
class ToolSocket {
 public:
  explicit ToolSocket(const char* address = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Binding with a zeroed port lets the kernel choose a free one, and getsockname reads that
    // port back into port_.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    socklen_t len = sizeof local;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len);
    port_ = ntohs(local.sin_port);
    address_ = local.sin_addr;
    SetTimeout(2s);
  }
  ~ToolSocket() { ::close(fd_); }
  ToolSocket(const ToolSocket&) = delete;
  ToolSocket& operator=(const ToolSocket&) = delete;

  std::uint16_t Port() const { return port_; }
  udp_server::UDPEndpoint Endpoint() const {
    std::array<std::uint8_t, 4> octets{};
    std::memcpy(octets.data(), &address_, octets.size());
    return {udp_server::IPAddress::FromV4(octets), port_, {}};
  }
  void SetTimeout(std::chrono::milliseconds timeout) {
    // Splits milliseconds into seconds and microseconds: 2500ms gives tv_sec 2 and tv_usec 500000.
    timeval tv{static_cast<time_t>(timeout.count() / 1000),
               static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void SendTo(std::uint16_t port, common::ByteView data) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    // Always sends to loopback, whatever address the socket was bound to.
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // To the KNXnet/IP multicast group, out of the interface of the socket's own address.
  void SendMulticast(std::uint16_t port, common::ByteView data) const {
    ::setsockopt(fd_, IPPROTO_IP, IP_MULTICAST_IF, &address_, sizeof address_);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    ::inet_pton(AF_INET, "224.0.23.12", &to.sin_addr);
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  struct Datagram {
    common::Bytes Data;
    std::uint16_t FromPort = 0;
    std::string FromAddress;
  };
  std::optional<Datagram> Receive() const {
    std::vector<std::uint8_t> buffer(2048);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n =
        ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // After the receive timeout, recvfrom returns -1, so a silent peer yields nullopt after about
    // 2s. Datagrams longer than 2048 bytes are cut to the buffer.
    if (n < 0) return std::nullopt;
    buffer.resize(static_cast<std::size_t>(n));
    std::array<char, INET_ADDRSTRLEN> address{};
    ::inet_ntop(AF_INET, &from.sin_addr, address.data(), address.size());
    return Datagram{std::move(buffer), ntohs(from.sin_port), address.data()};
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  in_addr address_{};
};

class BridgingTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test gets its own controller, and TearDown stops it even if the test failed.
    controller_ = controller::RemoteController::New("ws://127.0.0.1:1", "1.2", {}, 0, true);
  }
  void TearDown() override { controller_->Stop(); }

  // A binding for device whose relay connection is up.
  BindingPtr Connect(const std::string& device) {
    const std::string url = "http://127.0.0.1:" + std::to_string(relay_.Port());
    // EXPECT_TRUE does not abort, so a failed connect still falls through to the wait.
    EXPECT_TRUE(controller_->ConnectToRelay(MakeToken(url, device), false));
    BindingPtr found;
    // Polls for up to 10s. found stays null if the device never reaches "connected", which is why
    // callers assert on the returned pointer.
    relay_.WaitFor(
        [&] {
          for (const auto& b : controller_->ListActiveBindings()) {
            if (b["device_uuid"] == device && b["connection_state"] == "connected") {
              found = controller_->GetBindingByID(b["id"].get<std::string>()).value_or(nullptr);
            }
          }
          return found != nullptr;
        },
        10s);
    return found;
  }

  // IDs of the lifecycle manager's local UDP server components.
  std::vector<std::string> UDPServerComponents() {
    std::vector<std::string> ids;
    for (const auto& [id, status] : controller_->LifecycleManager().ListComponents()) {
      const auto component = controller_->LifecycleManager().GetComponent(id);
      // Local UDP servers are recognised only by their name prefix, which is how they are told
      // apart from the relay client components.
      if (component && component->Name().starts_with("UDP-Server-")) ids.push_back(id);
    }
    return ids;
  }

  std::map<std::string, controller::KNXDiscoveryInfo> Cache(const BindingPtr& binding) {
    // A shared lock is enough because only a copy is taken. Writers that hold the mutex
    // exclusively cannot change the cache mid-copy.
    std::shared_lock lock(binding->DiscoveryCacheMutex);
    return binding->DiscoveryCache;
  }

  // Contents of the type-1 frames the relay received.
  std::vector<common::Bytes> UDPFrames() const {
    std::vector<common::Bytes> out;
    for (const auto& frame : relay_.Frames()) {
      auto message = wss_client::NewTypedMessage(frame);
      // Frames that fail to decode, and any type other than UDP, are skipped.
      if (message && message->Type == wss_client::MessageTypeUDP) out.push_back(message->Content);
    }
    return out;
  }

  // How many type-6 disconnect notifications the relay received.
  std::size_t DisconnectNotifications() const {
    std::size_t count = 0;
    for (const auto& frame : relay_.Frames()) {
      auto message = wss_client::NewTypedMessage(frame);
      if (message && message->Type == wss_client::MessageTypeDisconnect) ++count;
    }
    return count;
  }

  // Members are destroyed in reverse order, so controller_ is destroyed before relay_.
  test_support::TestRelay relay_;
  ControllerPtr controller_;
};

}  // namespace bridging_test
