/*
 * A thin facade over a shared Impl that owns every piece of state. Connect replaces a raised or
 * stopped lifetime, marks the client running, registers one connection loop and starts it. The
 * Send operations build typed frames and pass them to Impl::SendFrame, which waits for the write
 * or only queues it on an I/O thread. The getters read Impl's flags under its shared lock, or read
 * its ping, latency and traffic trackers.
 */
#include "wss_client/client.h"

#include <thread>

#include "wss_client/client_impl.h"
#include "wss_client/errors.h"
#include "wss_client/frame_content.h"
#include "wss_client/log.h"

namespace wss_client {

Client::Client(std::string url, ClientParams params)
    : impl_(std::make_shared<Impl>(std::move(url), std::move(params))) {
  // Statistics timers start at construction rather than at Connect, so rates are sampled even
  // before any connection exists.
  impl_->StartStats();
}

Client::~Client() {
  // Stop comes first because it calls StopStats only when the client was running; the second
  // StopStats covers a client that never ran, and repeating it has no effect.
  impl_->Stop();
  impl_->StopStats();
}

std::shared_ptr<Client> NewClient(std::string url, ClientParams params) {
  return std::make_shared<Client>(std::move(url), std::move(params));
}

void Client::SetMessageHandler(std::shared_ptr<MessageHandler> handler) {
  impl_->SetHandler(std::move(handler));
}

void Client::SetInsecureSkipVerify(bool insecure) {
  // An exclusive lock, because a dial may read params_ at the same time.
  const std::unique_lock lock(impl_->mu_);
  impl_->params_.InsecureSkipVerify = insecure;
}

common::Status Client::Connect(AuthTokenGetter token_getter, std::optional<Lifetime> parent) {
  Lifetime lifetime;
  {
    const std::unique_lock lock(impl_->mu_);
    // Calling Connect again while the loop runs succeeds without any effect; token_getter and
    // parent are then ignored.
    if (impl_->running_) return {};
    // A lifetime that was raised (by Stop or by giving up) cannot serve again; a given parent
    // always gets a child of its own.
    if (impl_->stop_called_ || impl_->lifetime_.Raised() || parent) {
      // A replaced lifetime also gives the logger its context values, so later log lines carry the
      // new lifetime's fields.
      impl_->lifetime_ = parent ? parent->Child() : Lifetime();
      impl_->stop_called_ = false;
      impl_->SetLogValues(impl_->lifetime_.Values());
    }
    impl_->running_ = true;
    // Clearing this lets a client that gave up be connected again; GiveUp sets it together with
    // raising the lifetime, which the condition above then replaces.
    impl_->terminally_disconnected_ = false;
    lifetime = impl_->lifetime_;
  }
  // "connecting" on the first Connect, "reconnecting" once any connection has succeeded.
  impl_->SetState(impl_->RetryState());
  // Counted before the loop is started, so a Stop that races with this Connect still waits for the
  // loop.
  impl_->LoopStarted();
  StartConnectionLoop(impl_, std::move(token_getter), lifetime);
  // An I/O thread must not block, because the settle wait below could hold up the very loop it
  // waits on.
  if (Impl::OnIoThread()) return {};
  // A true answer from WaitFor, which here means the lifetime was raised within ConnectSettleTime,
  // becomes a "context canceled" failure; otherwise Connect succeeds whether or not the dial has
  // finished.
  if (lifetime.WaitFor(impl_->params_.Timing.ConnectSettleTime)) {
    return common::Fail(common::Error("context canceled"));
  }
  return {};
}

common::Status Client::Stop() {
  return impl_->Stop();
}

bool Client::SendOnlyQueues() {
  return Impl::OnIoThread();
}

common::Status Client::SendMessage(common::ByteView frame) {
  // The view is copied, since the write completes later on the strand.
  return impl_->SendFrame(common::Bytes(frame.begin(), frame.end()));
}

common::Status Client::SendMessage(common::Bytes&& frame) {
  return impl_->SendFrame(std::move(frame));
}

common::Status Client::SendRawMessage(common::ByteView frame) {
  return SendMessage(frame);
}

common::Status Client::SendUDPMessage(common::ByteView payload) {
  return impl_->SendFrame(BuildFrame(MessageTypeUDP, payload));
}

common::Status Client::SendAddressedUDPMessage(std::string_view address, common::ByteView payload) {
  constexpr int kMaxAttempts = 3;
  {
    const std::shared_lock lock(impl_->mu_);
    // The check runs once, before the attempts; a Stop during the retries shows up as a SendFrame
    // failure.
    if (!impl_->running_) {
      return common::Fail(
          common::Wrapf(ErrClientNotRunning, "WSS client {} is not running", impl_->id_));
    }
  }
  // Built once and reused by each attempt; SendFrame takes its own copy each time.
  const common::Bytes frame = BuildAddressedUDPFrame(address, payload);
  std::optional<common::Error> last;
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    if (attempt > 1) {
      impl_->Debug()
          .Str("address", address)
          .Int("attempt", attempt)
          .Int("max_retries", kMaxAttempts)
          .Msg("Retrying send");
      // An I/O thread must not sleep; there the attempts follow each other at once.
      if (!Impl::OnIoThread()) {
        // The delay doubles per retry: RetryBaseDelay×2 before attempt 2 and RetryBaseDelay×4
        // before attempt 3.
        std::this_thread::sleep_for(impl_->params_.Timing.RetryBaseDelay * (1 << (attempt - 1)));
      }
    }
    auto sent = impl_->SendFrame(frame);
    if (sent) {
      if (attempt > 1) {
        impl_->Debug().Int("retry", attempt).Msg("Successfully sent message on retry");
      }
      return {};
    }
    impl_->Error().Err(sent.error()).Msg("Failed to send message");
    // Only the last attempt's error is wrapped into the result; the earlier ones are only logged.
    last = sent.error();
  }
  return common::Fail(
      common::Wrapf(*last, "failed to send message after {} attempts", kMaxAttempts));
}

common::Status Client::SendMetadata(Metadata& metadata) {
  // These keys overwrite any values the caller put under them, and stay in the caller's map after
  // the call.
  metadata["client_id"] = impl_->id_;
  metadata["timestamp"] = common::UnixSeconds(common::Clock::now());
  std::string json;
  try {
    // dump throws, for example, on a string that is not valid UTF-8; that becomes an error instead
    // of an exception.
    json = nlohmann::json(metadata).dump();
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(common::Wrap(common::Error(e.what()), "marshal metadata"));
  }
  impl_->Debug().RawJSON("metadata", json).Msg("Sending metadata");
  return impl_->SendFrame(BuildFrame(MessageTypeMetadata, common::AsBytes(json)));
}

common::Status Client::SendKNXDiscovery(common::ByteView data) {
  impl_->Debug().Uint("dataSize", data.size()).Msg("Sending KNX discovery data");
  return impl_->SendFrame(BuildFrame(MessageTypeKNXDiscovery, data));
}

common::Status Client::SendDisconnect(common::ByteView data) {
  impl_->Info().Uint("dataSize", data.size()).Msg("Sending disconnect notification");
  return impl_->SendFrame(BuildFrame(MessageTypeDisconnect, data));
}

common::Status Client::SendDisconnectWithData(common::Time issued_at, std::string_view reason) {
  impl_->Info()
      .Int("issuedAt", common::UnixSeconds(issued_at))
      .Msg("Sending disconnect notification with issuedAt");
  std::string json;
  try {
    // issuedAt is sent as RFC 3339 text with nanoseconds, while the log line above shows it as
    // Unix seconds.
    json = nlohmann::json{{"issuedAt", common::FormatRFC3339Nano(issued_at)}, {"reason", reason}}
               .dump();
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(common::Wrap(common::Error(e.what()), "marshal disconnect issuedAt"));
  }
  return SendDisconnect(common::AsBytes(json));
}

common::Status Client::SendPing() {
  // Both clocks are recorded: the steady time measures the round trip when the pong arrives, the
  // wall time is what GetPingStats reports.
  const std::uint32_t id =
      impl_->pings_.Next(std::chrono::steady_clock::now(), common::Clock::now());
  impl_->Debug().Uint("ping_id", id).Msg("Sending latency ping");
  return impl_->SendFrame(BuildPingFrame(id));
}

std::string Client::GetConnectionState() const {
  const std::shared_lock lock(impl_->mu_);
  return impl_->state_;
}

bool Client::IsRunning() const {
  bool running = false, stop_called = false;
  {
    const std::shared_lock lock(impl_->mu_);
    running = impl_->running_;
    stop_called = impl_->stop_called_;
  }
  Log().Debug().Msgf("DEBUG WSS IsRunning: Client {} returning {} (running={}, stopCalled={})",
                     impl_->id_, running, running, stop_called);
  return running;
}

bool Client::IsConnected() const {
  bool connected = false, running = false;
  {
    const std::shared_lock lock(impl_->mu_);
    connected = impl_->connected_;
    running = impl_->running_;
  }
  Log().Debug().Msgf("DEBUG WSS IsConnected: Client {} returning {} (connected={}, running={})",
                     impl_->id_, connected, connected, running);
  return connected;
}

bool Client::IsTerminallyDisconnected() const {
  const std::shared_lock lock(impl_->mu_);
  return impl_->terminally_disconnected_;
}

const std::string& Client::ID() const {
  return impl_->id_;
}

const std::string& Client::ConnectionURL() const {
  return impl_->url_;
}

std::pair<std::size_t, common::Time> Client::GetPingStats() const {
  return impl_->pings_.Stats();
}

std::vector<LatencyInfo> Client::GetLatencyInfo() const {
  return impl_->latency_.Get();
}

std::optional<LatencyInfo> Client::GetSelfLatencyInfo() const {
  return impl_->latency_.Self();
}

std::optional<LatencyInfo> Client::FindTunnelLatency(std::string_view tunnel_id) const {
  return impl_->latency_.Find(tunnel_id);
}

std::size_t Client::UnwrittenFrames() const {
  return impl_->unwritten_.load();
}

bool Client::QueuesAtOnce(std::size_t limit) const {
  {
    const std::shared_lock lock(impl_->mu_);
    // Not connected or not running answers false, whatever the queue length.
    if (!impl_->connected_ || !impl_->running_) return false;
  }
  // For example, with limit 64 the answer is true at 63 unwritten frames and false at 64.
  return UnwrittenFrames() < limit;
}

std::uint64_t Client::GetBytesSent() const {
  return impl_->traffic_.BytesSent();
}

std::uint64_t Client::GetBytesReceived() const {
  return impl_->traffic_.BytesReceived();
}

std::uint64_t Client::GetSendRate() const {
  return impl_->traffic_.SendRate();
}

std::uint64_t Client::GetReceiveRate() const {
  return impl_->traffic_.ReceiveRate();
}

TrafficStats Client::GetTrafficStats() const {
  return impl_->traffic_.Stats();
}

}  // namespace wss_client
