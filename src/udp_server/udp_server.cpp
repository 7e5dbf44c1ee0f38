#include "udp_server/udp_server.h"

#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <exception>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "common/io_runtime.h"
#include "common/task_sequence.h"
#include "common/uuid.h"
#include "common/wait_group.h"
#include "platform/socket_owner.h"
#include "udp_server/asio_endpoint.h"
#include "udp_server/errors.h"
#include "udp_server/log.h"
#include "udp_server/source_admission.h"

namespace udp_server {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The largest UDP payload over IPv4.
constexpr std::size_t kReceiveBufferSize = 65507;
// A flood of dropped datagrams is reported at most this often.
constexpr auto kDropWarningInterval = std::chrono::seconds(1);

}  // namespace

// Lock order: mu, then sock_mu. mu serialises start, stop and replies; sock_mu keeps the
// socket from being closed while another thread sends on it or arms a receive. The io thread
// never takes mu, so a reply that holds it cannot stall the receive loop's completions.
struct UDPServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(std::string server_id, UDPEndpoint endpoint, std::shared_ptr<Handler> h)
      : id(std::move(server_id)),
        address(std::move(endpoint.Address)),
        port(endpoint.Port),
        handler(std::move(h)),
        strand(asio::make_strand(common::IoRuntime::Shared().Context())),
        socket(strand),
        buffer(kReceiveBufferSize) {}

  const std::string id;
  const IPAddress address;
  std::atomic<std::uint16_t> port;
  const std::shared_ptr<Handler> handler;

  asio::strand<asio::io_context::executor_type> strand;
  udp::socket socket;
  std::shared_mutex sock_mu;

  std::mutex mu;
  bool running = false;              // guarded by mu
  std::atomic<bool> stopped{false};  // the stop signal: raised once, never re-armed

  mutable std::mutex times_mu;
  std::optional<common::Time> last_read;
  std::optional<common::Time> last_write;

  common::WaitGroup wg;                 // the packet loop and every handler task
  std::atomic<std::size_t> pending{0};  // handler tasks posted and not yet finished
  std::atomic<std::uint64_t> dropped{0};
  // On the strand: drops not yet reported, and when the last report went out.
  std::uint64_t unreported_drops = 0;
  std::optional<std::chrono::steady_clock::time_point> last_drop_warning;
  // On the strand: who may use the server, and when the last refusal was reported.
  SourceAdmission admission;
  std::atomic<std::uint64_t> foreign{0};
  std::optional<std::chrono::steady_clock::time_point> last_foreign_warning;
  common::TaskSequence in_order;  // the handler tasks of a handler that wants them in order
  std::vector<std::uint8_t> buffer;
  udp::endpoint sender;
  // On the strand: the receive loop holds its count in wg. Look-up answers are handed on only
  // while it does, so no handler task starts after Start has returned.
  bool loop_running = false;

  UDPEndpoint Bound() const { return {address, port.load(), {}}; }

  void StampRead() {
    std::lock_guard lock(times_mu);
    last_read = common::Clock::now();
  }
  void StampWrite() {
    std::lock_guard lock(times_mu);
    last_write = common::Clock::now();
  }

  // Requires mu.
  common::Status StopLocked() {
    stopped = true;
    running = false;
    boost::system::error_code ec;
    {
      std::unique_lock sock_lock(sock_mu);
      socket.close(ec);
    }
    if (ec) return common::Fail(common::Wrap(common::Error(ec.message()), "close UDP connection"));
    Log().Debug().Msgf("UDP server (ID: {}) stopped", id);
    return {};
  }

  // Arms one receive; on the strand.
  void Receive() {
    std::shared_lock sock_lock(sock_mu);
    if (stopped || !socket.is_open()) {
      loop_running = false;
      wg.Done();
      return;
    }
    socket.async_receive_from(
        asio::buffer(buffer), sender,
        [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
          self->OnReceive(ec, n);
        });
  }

  void OnReceive(const boost::system::error_code& ec, std::size_t n) {
    if (stopped || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
      loop_running = false;
      wg.Done();
      return;
    }
    if (ec) {
      Log().Debug().Msgf("Error reading from UDP: {}", ec.message());
      Receive();
      return;
    }
    const common::ByteView data(buffer.data(), n);
    const auto decision = admission.Check(sender, data, handler->OpensSession(data),
                                          std::chrono::steady_clock::now());
    switch (decision.Next) {
      case SourceAdmission::Step::kAdmit:
        Admitted(sender, data);
        break;
      case SourceAdmission::Step::kRefuse:
        Foreign(sender, decision.Owner, decision.NewlyRefused);
        break;
      case SourceAdmission::Step::kLookUp:
        LookUp(sender);
        break;
      case SourceAdmission::Step::kHold:
        break;
      case SourceAdmission::Step::kDrop:
        Dropped();
        break;
    }
    Receive();
  }

  // On the strand.
  void Admitted(const udp::endpoint& from, common::ByteView data) {
    StampRead();
    // Every datagram waits as a task with its own copy: without a bound, a flood grows the
    // backlog, and the memory, faster than the handler drains it, and a real frame waits
    // behind all of it.
    if (pending.load() >= kMaxPendingDatagrams) return Dropped();
    const UDPEndpoint source = FromAsio(from);
    Log().Debug().Msgf("Received {} bytes from {}", data.size(), source);
    if (pending.load() == 0 && HandledOnReceive(source, data)) return;
    wg.Add();
    ++pending;
    auto task = [self = shared_from_this(), source,
                 copy = common::Bytes(data.begin(), data.end())]() mutable {
      self->HandleDatagram(source, std::move(copy));
      --self->pending;
      self->wg.Done();
    };
    if (handler && handler->InOrder()) {
      in_order.Post(std::move(task));
    } else {
      common::IoRuntime::Shared().Post(std::move(task));
    }
  }

  // On the strand. The kernel query runs on the task pool: the receive loop serves every other
  // source meanwhile, and the source's datagrams wait in the admission, in order. A stop does
  // not wait for it (a query may queue behind busy tasks): once stopped, its answer is dropped.
  void LookUp(const udp::endpoint& from) {
    const udp::endpoint destination = ToAsio(Bound());
    common::IoRuntime::Shared().Post([self = shared_from_this(), from, destination] {
      auto owner = platform::DatagramSourceOwner({from.address(), from.port()},
                                                 {destination.address(), destination.port()});
      asio::post(self->strand, [self, from, owner = std::move(owner)]() mutable {
        self->Resolved(from, std::move(owner));
      });
    });
  }

  // On the strand.
  void Resolved(const udp::endpoint& from, platform::SocketOwner owner) {
    auto resolution = admission.Resolve(from, std::move(owner), std::chrono::steady_clock::now());
    if (stopped || !loop_running) return;
    bool first = true;
    for (const common::Bytes& data : resolution.Held) {
      if (resolution.Allowed) {
        Admitted(from, data);
      } else {
        Foreign(from, resolution.Owner, std::exchange(first, false));
      }
    }
  }

  // On the strand.
  void Dropped() {
    ++dropped;
    ++unreported_drops;
    const auto now = std::chrono::steady_clock::now();
    if (last_drop_warning && now - *last_drop_warning < kDropWarningInterval) return;
    Log().Warn().Msgf("UDP server (ID: {}) dropped {} datagrams: {} are waiting for the handler",
                      id, unreported_drops, kMaxPendingDatagrams);
    unreported_drops = 0;
    last_drop_warning = now;
  }

  // On the strand.
  void Foreign(const udp::endpoint& from, const platform::SocketOwner& owner, bool newly) {
    ++foreign;
    if (!newly) return;
    const auto now = std::chrono::steady_clock::now();
    if (last_foreign_warning && now - *last_foreign_warning < kDropWarningInterval) return;
    last_foreign_warning = now;
    if (owner.Kind == platform::Ownership::kOtherUser) {
      Log().Warn().Msgf(
          "UDP server (ID: {}) drops datagrams from {}: its socket belongs to another user ({})",
          id, FromAsio(from), owner.Who);
    } else {
      Log().Warn().Msgf(
          "UDP server (ID: {}) drops datagrams from {}: the owner of its socket is unknown ({})",
          id, FromAsio(from), owner.Who);
    }
  }

  // On the strand.
  bool HandledOnReceive(const UDPEndpoint& source, common::ByteView data) {
    // A handler that threw has had its go at the datagram.
    bool handled = true;
    RecoveringPanics([&] { handled = handler->HandleOnReceive(source, data, ReplyTo(source)); });
    return handled;
  }

  void HandleDatagram(const UDPEndpoint& source, common::Bytes data) {
    RecoveringPanics([&] { handler->Handle(source, std::move(data), ReplyTo(source)); });
  }

  ReplyFunc ReplyTo(const UDPEndpoint& source) {
    return
        [self = shared_from_this(), source](common::ByteView bytes) { self->Reply(source, bytes); };
  }

  // A template, not std::function: this runs for every datagram, and the captures would not
  // fit std::function's small buffer.
  template <typename Run>
  static void RecoveringPanics(Run&& run) {
    try {
      run();
    } catch (const std::exception& e) {
      Log().Error().Msgf("PANIC RECOVERED in UDP handler: {}", e.what());
    } catch (...) {
      Log().Error().Msg("PANIC RECOVERED in UDP handler: unknown exception");
    }
  }

  void Reply(const UDPEndpoint& destination, common::ByteView bytes) {
    std::lock_guard lock(mu);
    if (!running) return;
    boost::system::error_code ec;
    {
      std::shared_lock sock_lock(sock_mu);
      socket.send_to(asio::buffer(bytes.data(), bytes.size()), ToAsio(destination), 0, ec);
    }
    if (ec) {
      Log().Debug().Msgf("Error sending response to {}: {}", destination, ec.message());
      return;
    }
    Log().Debug().Msgf("Sent {} bytes to {}", bytes.size(), destination);
    StampWrite();
  }
};

UDPServer::UDPServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

UDPServer::~UDPServer() {
  Shutdown();
}

common::Result<std::shared_ptr<UDPServer>> UDPServer::NewServer(int port, IPAddress address,
                                                                std::string id,
                                                                std::shared_ptr<Handler> handler) {
  if (id.empty()) id = common::NewUUIDv4();
  if (!address.Empty()) {
    Log().Debug().Msgf("Using provided IP address for UDP server: {}", address);
  } else if (auto outbound = GetOutboundIP()) {
    address = *outbound;
    Log().Debug().Msgf("Using auto-detected LAN IP for UDP server: {}", address);
  } else {
    Log().Debug().Msgf(
        "Warning: Could not determine LAN IP, falling back to 0.0.0.0 (all interfaces): {}",
        outbound.error());
    address = IPAddress::V4(0, 0, 0, 0);
  }
  if (port < 0 || port > 0xffff) {
    return common::Fail(
        common::Wrap(common::Wrapf(ErrInvalid, "address {}:{}: invalid port", address, port),
                     "failed to resolve UDP address"));
  }
  if (port == 0) {
    Log().Debug().Msgf(
        "UDP server (ID: {}) configured with port 0, system will choose an available port when "
        "started",
        id);
  }
  if (!handler) handler = std::make_shared<DefaultHandler>();
  UDPEndpoint endpoint{std::move(address), static_cast<std::uint16_t>(port), {}};
  auto impl = std::make_shared<Impl>(std::move(id), std::move(endpoint), std::move(handler));
  return std::shared_ptr<UDPServer>(new UDPServer(std::move(impl)));
}

common::Status UDPServer::Start(const std::function<void()>& serving) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.running) return common::Fail(common::Wrap(ErrAlreadyRunning, "UDP server"));
    if (s.stopped) return {};
    boost::system::error_code ec;
    udp::endpoint bound;
    {
      std::unique_lock sock_lock(s.sock_mu);
      const udp::endpoint wanted = ToAsio(s.Bound());
      s.socket.open(wanted.protocol(), ec);
      if (!ec) s.socket.bind(wanted, ec);
      // Set before any other thread may use the socket: the first receive would otherwise
      // write this flag while a send reads it.
      if (!ec) s.socket.native_non_blocking(true, ec);
      if (!ec) bound = s.socket.local_endpoint(ec);
      if (ec) {
        boost::system::error_code ignored;
        s.socket.close(ignored);
        return common::Fail(common::Wrap(common::Error(ec.message()), "listen on UDP"));
      }
    }
    if (s.port == 0) {
      s.port = bound.port();
      Log().Debug().Msgf("System assigned port {} to UDP server (ID: {})", s.port.load(), s.id);
    }
    s.running = true;
  }
  Log().Debug().Msgf("UDP server (ID: {}) started on {}", s.id, s.Bound());
  if (serving) serving();
  s.wg.Add();
  asio::post(s.strand, [impl = impl_] {
    impl->loop_running = true;
    impl->Receive();
  });
  s.wg.Wait();
  return {};
}

common::Status UDPServer::Stop() {
  std::lock_guard lock(impl_->mu);
  if (!impl_->running) return common::Fail(common::Wrap(ErrNotRunning, "UDP server"));
  return impl_->StopLocked();
}

void UDPServer::Shutdown() {
  std::lock_guard lock(impl_->mu);
  impl_->stopped = true;
  if (impl_->running) {
    if (auto status = impl_->StopLocked(); !status) {
      Log().Debug().Err(status.error()).Msgf("UDP server (ID: {}) shut down", impl_->id);
    }
  }
}

bool UDPServer::IsRunning() const {
  std::lock_guard lock(impl_->mu);
  return impl_->running;
}

const std::string& UDPServer::ID() const {
  return impl_->id;
}

std::uint16_t UDPServer::Port() const {
  return impl_->port;
}

UDPEndpoint UDPServer::Address() const {
  UDPEndpoint endpoint = impl_->Bound();
  if (endpoint.Address.Empty() || endpoint.Address.IsUnspecified()) {
    endpoint.Address = IPAddress::V4(127, 0, 0, 1);
  }
  return endpoint;
}

std::optional<common::Time> UDPServer::GetLastReadAt() const {
  std::lock_guard lock(impl_->times_mu);
  return impl_->last_read;
}

std::optional<common::Time> UDPServer::GetLastWriteAt() const {
  std::lock_guard lock(impl_->times_mu);
  return impl_->last_write;
}

std::uint64_t UDPServer::DroppedDatagrams() const {
  return impl_->dropped.load();
}

std::uint64_t UDPServer::ForeignDatagrams() const {
  return impl_->foreign.load();
}

common::Status UDPServer::SendTo(const UDPEndpoint& destination, common::ByteView data) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.running) return common::Fail(common::Wrap(ErrNotRunning, "UDP server"));
  }
  boost::system::error_code ec;
  std::size_t sent = 0;
  {
    std::shared_lock sock_lock(s.sock_mu);
    if (!s.socket.is_open()) return common::Fail(common::Wrap(ErrNotRunning, "UDP server"));
    sent = s.socket.send_to(asio::buffer(data.data(), data.size()), ToAsio(destination), 0, ec);
  }
  if (ec) {
    return common::Fail(
        common::Wrapf(common::Error(ec.message()), "send UDP packet to {}", destination));
  }
  if (sent != data.size()) {
    return common::Fail(common::Wrapf(ErrInvalid,
                                      "incomplete UDP packet sent to {}: {} of {} bytes",
                                      destination, sent, data.size()));
  }
  s.StampWrite();
  return {};
}

}  // namespace udp_server
