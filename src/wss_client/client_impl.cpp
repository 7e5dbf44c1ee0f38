/*
 * Implements the client's internals: statistics timers, connection state, the handler slot, frame
 * writes, latency pings and shutdown. Socket work and both timers are serialized on one strand of
 * the shared I/O runtime. A frame is counted in unwritten_ as it is handed to SendFrameAsync and
 * uncounted when its write completes; SendFrame then either waits on a promise or, on an I/O
 * thread, only logs the outcome. mu_ guards the running/connected flags, the state text, the
 * connection and the lifetime, while separate mutexes guard the logger, the handler and the loop
 * count.
 */
#include "wss_client/client_impl.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <future>

#include "common/io_runtime.h"
#include "glog/trace.h"
#include "wss_client/errors.h"
#include "wss_client/frame_content.h"
#include "wss_client/log.h"

namespace wss_client {
namespace {

namespace net = boost::asio;
using std::chrono::steady_clock;

// Pings unanswered for longer than this are dropped by the sweep, whatever its interval.
constexpr auto kPingMaxAge = std::chrono::minutes(10);
// Beyond the write time limit a caller waits this much longer for the outcome, in case the I/O
// threads are gone (process shutdown).
constexpr auto kOutcomeGrace = std::chrono::seconds(5);

}  // namespace

// The id gets a fresh trace id on every construction, so each client has a distinct id.
Client::Impl::Impl(std::string url, ClientParams params)
    : url_(std::move(url)),
      id_("wss-" + glog::TraceIDGenerate()),
      ping_(EffectivePingParams(params.PingParams)),
      strand_(net::make_strand(common::IoRuntime::Shared().Context())),
      params_(std::move(params)),
      latency_(steady_clock::now()),
      logger_(glog::LogWithCtx(lifetime_.Values(), Log())),
      rate_timer_(strand_),
      traffic_timer_(strand_) {}

bool Client::Impl::OnIoThread() {
  // True on any thread that runs the shared context, including threads serving other clients.
  return common::IoRuntime::Shared().Context().get_executor().running_in_this_thread();
}

glog::Logger Client::Impl::Logger() const {
  const std::lock_guard lock(logger_mu_);
  // A copy is returned, so a concurrent SetLogValues cannot change a logger while it is in use.
  return logger_;
}

void Client::Impl::SetLogValues(const glog::Context& values) {
  const std::lock_guard lock(logger_mu_);
  logger_ = glog::LogWithCtx(values, Log());
}

// ---- statistics timers ----

void Client::Impl::StartStats() {
  // Both timers are started on the strand, the same strand their waits and cancels run on.
  net::dispatch(strand_, [self = shared_from_this()] {
    self->ScheduleRateSample();
    // The traffic log timer runs only when debug logging is enabled at start-up; enabling it later
    // does not start the timer.
    if (Log().Debug().Enabled()) self->ScheduleTrafficLog();
  });
}

void Client::Impl::StopStats() {
  // exchange makes the cancel run once however often StopStats is called (from Stop, GiveUp and
  // the destructor).
  if (stats_stopped_.exchange(true)) return;
  net::dispatch(strand_, [self = shared_from_this()] {
    self->rate_timer_.cancel();
    self->traffic_timer_.cancel();
  });
}

void Client::Impl::ScheduleRateSample() {
  // Checked again inside the handler, because StopStats may set the flag between scheduling and
  // expiry, and a wait that already completed is not cancelled.
  if (stats_stopped_) return;
  rate_timer_.expires_after(params_.Timing.RateSampleInterval);
  // Held weakly: the sampler must not keep a client alive that nobody uses any more.
  rate_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec || self->stats_stopped_) return;
    // Each tick gives the rate calculation one sample, so the rates follow RateSampleInterval.
    self->traffic_.Sample();
    self->ScheduleRateSample();
  });
}

void Client::Impl::ScheduleTrafficLog() {
  if (stats_stopped_) return;
  traffic_timer_.expires_after(params_.Timing.TrafficLogInterval);
  traffic_timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    const auto self = weak.lock();
    if (!self || ec || self->stats_stopped_) return;
    bool connected = false;
    {
      const std::shared_lock lock(self->mu_);
      connected = self->connected_;
    }
    if (connected) {
      const TrafficStats stats = self->traffic_.Stats();
      self->Debug()
          .Str("total_sent", stats.TotalSent)
          .Str("total_received", stats.TotalReceived)
          .Str("send_rate", stats.SendRate)
          .Str("receive_rate", stats.ReceiveRate)
          .Msg("Traffic statistics");
    }
    self->ScheduleTrafficLog();
  });
}

// ---- state and handler ----

void Client::Impl::SetState(const std::string& state) {
  std::string old;
  {
    const std::unique_lock lock(mu_);
    // The handler is told below even when the state did not change; only the log line depends on a
    // change.
    old = std::exchange(state_, state);
  }
  if (old != state) {
    Info().Str("old_state", old).Str("new_state", state).Msg("Connection state changed");
  }
  WithHandler([&](MessageHandler& h) { h.OnConnectionStateChanged(state); });
}

std::string Client::Impl::RetryState() const {
  const std::shared_lock lock(mu_);
  // ever_connected_ decides between the two retry states.
  return ever_connected_ ? kStateReconnecting : kStateConnecting;
}

std::shared_ptr<MessageHandler> Client::Impl::Handler() const {
  const std::lock_guard lock(handler_mu_);
  return handler_;
}

void Client::Impl::SetHandler(std::shared_ptr<MessageHandler> handler) {
  const std::lock_guard lock(handler_mu_);
  handler_ = std::move(handler);
}

void Client::Impl::RestoreHandler(const std::shared_ptr<MessageHandler>& expected,
                                  std::shared_ptr<MessageHandler> replacement) {
  const std::lock_guard lock(handler_mu_);
  // Replaces the handler only if it is still expected, so a handler set in the meantime by
  // SetHandler is kept.
  if (handler_ == expected) handler_ = std::move(replacement);
}

void Client::Impl::WithHandler(const std::function<void(MessageHandler&)>& fn) const {
  // The pointer is copied under the lock and the lock is released before fn runs, so a handler may
  // call SetHandler without blocking.
  const auto handler = Handler();
  if (!handler) return;
  try {
    // Any exception a handler throws is logged and swallowed, so a faulty handler cannot end the
    // loop that called it.
    fn(*handler);
  } catch (const std::exception& e) {
    Error().Str("panic", e.what()).Msg("PANIC RECOVERED in message handler");
  } catch (...) {
    Error().Str("panic", "unknown exception").Msg("PANIC RECOVERED in message handler");
  }
}

// ---- sending ----

common::Result<std::shared_ptr<detail::Connection>> Client::Impl::ActiveConnection() const {
  const std::shared_lock lock(mu_);
  if (!running_) {
    return common::Fail(common::Wrapf(ErrClientNotRunning, "WSS client {} is not running", id_));
  }
  // Running but between connections, for example during a redial, also fails here.
  if (!conn_) {
    return common::Fail(common::Wrapf(ErrInvalid, "WSS client {} has no active connection", id_));
  }
  return conn_;
}

void Client::Impl::SendFrameAsync(common::Bytes frame,
                                  std::function<void(const common::Status&)> done) {
  auto conn = ActiveConnection();
  // A failure before dispatch is reported at once and is never counted in unwritten_.
  if (!conn) return done(common::Fail(conn.error()));
  const std::size_t size = frame.size();
  // Incremented before the dispatch, so UnwrittenFrames and QueuesAtOnce already see this frame
  // while it waits for the strand.
  ++unwritten_;
  net::dispatch(strand_, [self = shared_from_this(), conn = *std::move(conn),
                          frame = std::move(frame), size, done = std::move(done)]() mutable {
    conn->WriteBinary(std::move(frame), [self, size, done](const common::Status& written) {
      // Decremented on success and failure alike, so the count returns to zero when all writes
      // have ended.
      --self->unwritten_;
      if (!written) return done(common::Fail(common::Wrap(written.error(), "write message")));
      // Bytes are counted only after a successful write; size was taken before the frame was
      // moved.
      self->traffic_.AddSent(size);
      done({});
    });
  });
}

common::Status Client::Impl::SendFrame(common::Bytes frame) {
  if (OnIoThread()) {
    // Checked here as well, so a missing connection is still reported to the caller and not just
    // logged.
    if (auto conn = ActiveConnection(); !conn) return common::Fail(conn.error());
    SendFrameAsync(std::move(frame), [self = shared_from_this()](const common::Status& s) {
      if (!s) self->Error().Err(s.error()).Msg("Failed to send message");
    });
    return {};
  }
  // The promise is shared with the callback, so a write that finishes after the caller gave up
  // writes into a live promise that nobody reads.
  auto promise = std::make_shared<std::promise<common::Status>>();
  auto outcome = promise->get_future();
  SendFrameAsync(std::move(frame), [promise](const common::Status& s) { promise->set_value(s); });
  // WriteTimeout plus 5 seconds of grace; the write may still complete after this "i/o timeout" is
  // returned.
  if (outcome.wait_for(params_.Timing.WriteTimeout + kOutcomeGrace) != std::future_status::ready) {
    return common::Fail(common::Wrap(common::Error("i/o timeout"), "write message"));
  }
  return outcome.get();
}

// ---- latency ----

void Client::Impl::SendPingAsync(std::function<void(const common::Status&)> done) {
  const std::uint32_t id = pings_.Next(steady_clock::now(), common::Clock::now());
  Debug().Uint("ping_id", id).Msg("Sending latency ping");
  SendFrameAsync(BuildPingFrame(id), std::move(done));
}

void Client::Impl::HandlePong(common::ByteView content) {
  // A payload too short to hold a ping id is only logged.
  const auto id = PongID(content);
  if (!id) {
    Error().Uint("contentLen", content.size()).Msg("Received invalid pong payload (too short)");
    return;
  }
  // Take removes the entry, so a second pong for the same id is reported as unknown.
  const auto sent = pings_.Take(*id);
  if (!sent) {
    Warn().Uint("ping_id", *id).Msg("Received pong for unknown ping ID");
    return;
  }
  // The round trip is measured on the steady clock, which system clock changes do not affect.
  const LatencyMeasurement m = ComputeLatency(steady_clock::now() - *sent);
  Debug()
      .Uint("ping_id", *id)
      .Int("rtt_us", m.RttUs)
      .Int("latency_us", m.LatencyUs)
      .Str("latency", m.Text)
      .Msg("Calculated latency");
  // The result is written back asynchronously, since HandlePong may run on an I/O thread where
  // waiting is not allowed.
  SendFrameAsync(BuildLatencyFrame(m.LatencyUs), [self = shared_from_this(),
                                                  us = m.LatencyUs](const common::Status& s) {
    if (!s) {
      self->Error().Err(s.error()).Int("latency_us", us).Msg("Failed to send latency data");
    } else {
      self->Debug().Int("latency_us", us).Msg("Sent latency data");
    }
  });
}

void Client::Impl::HandleLatencyTable(common::ByteView content) {
  auto table = DecodeLatencyTable(content);
  if (!table) {
    Error()
        .Err(table.error())
        .Uint("contentSize", content.size())
        .Str("content", common::Excerpt(common::AsText(content)))
        .Msg("Failed to parse latency data as JSON array");
    return;
  }
  const std::size_t tunnels = table->size();
  const auto timeout = params_.LatencyDisconnectTimeout;
  // A true answer, per the warning, means no latency was reported for the user tunnel within
  // LatencyDisconnectTimeout.
  if (latency_.Replace(*std::move(table), steady_clock::now(), timeout)) {
    Warn()
        .Dur("timeout", timeout)
        .Msg("No latency info for user tunnel within timeout, disconnecting");
    // The handler receives a disconnect message with empty content, as if the relay had sent one.
    WithHandler([](MessageHandler& h) {
      h.OnTypedMessage(TypedMessage{MessageTypeDisconnect, {}});
    });
  }
  Debug().Uint("tunnels", tunnels).Msg("Updated latency information");
}

void Client::Impl::SweepPings() {
  // Entries older than 10 minutes are removed, however often the sweep runs.
  const auto result = pings_.Sweep(steady_clock::now(), kPingMaxAge);
  if (result.Removed == 0) return;
  Debug()
      .Uint("expired_count", result.Removed)
      .Uint("remaining", result.Remaining)
      .Msg("Cleaned up expired ping entries");
}

// ---- lifecycle ----

void Client::Impl::GiveUp(bool set_disconnected, const std::string& error_text) {
  Lifetime lifetime;
  {
    const std::unique_lock lock(mu_);
    // stop_called_ stays unset, yet the raised lifetime makes the next Connect create a new one.
    running_ = false;
    terminally_disconnected_ = true;
    lifetime = lifetime_;
  }
  // The handler is told about the state change before the error.
  if (set_disconnected) SetState(kStateDisconnected);
  // Raised outside mu_, like in Stop, so nothing that runs when the lifetime is raised waits on
  // mu_ while it is held.
  lifetime.Raise();
  StopStats();
  WithHandler([&](MessageHandler& h) { h.OnError(common::Error(error_text)); });
}

void Client::Impl::LoopStarted() {
  const std::lock_guard lock(loops_mu_);
  ++loops_;
}

void Client::Impl::LoopEnded() {
  {
    const std::lock_guard lock(loops_mu_);
    --loops_;
  }
  // Notified after unlocking; each waiter rechecks loops_ under the lock itself.
  loops_cv_.notify_all();
}

void Client::Impl::WaitForLoops() {
  std::unique_lock lock(loops_mu_);
  // Returns only once every LoopStarted is matched by a LoopEnded.
  loops_cv_.wait(lock, [&] { return loops_ == 0; });
}

common::Status Client::Impl::Stop() {
  Log().Debug().Msgf("DEBUG WSS Stop: Starting stop for client {}", id_);
  Lifetime lifetime;
  {
    const std::unique_lock lock(mu_);
    // Only the first Stop after a Connect does the work; later ones and Stops before any Connect
    // return at once.
    if (!running_) {
      Log().Debug().Msgf("DEBUG WSS Stop: Client {} already stopped", id_);
      return {};
    }
    Log().Debug().Msgf("DEBUG WSS Stop: Setting client {} to stopped state", id_);
    running_ = false;
    connected_ = false;
    stop_called_ = true;
    lifetime = lifetime_;
  }
  Log().Debug().Msgf("DEBUG WSS Stop: Cancelling context for client {}", id_);
  // Raising the lifetime first lets the loops see the stop before the connection is closed.
  lifetime.Raise();
  SetState(kStateDisconnected);

  std::shared_ptr<detail::Connection> conn;
  {
    const std::unique_lock lock(mu_);
    // The connection is detached under the lock, so senders after this point fail with "no active
    // connection" while the close frame is still being written.
    conn = std::exchange(conn_, nullptr);
  }
  if (conn) {
    auto closed = std::make_shared<std::promise<void>>();
    auto outcome = closed->get_future();
    net::dispatch(strand_, [self = shared_from_this(), conn, closed] {
      // 1000 is the WebSocket close code for a normal closure.
      conn->WriteClose(1000, [self, conn, closed](const common::Status& s) {
        if (s) self->traffic_.AddSent(16);
        // The connection is shut down whether or not the close frame was written.
        conn->Shutdown();
        closed->set_value();
      });
    });
    // The wait ends after WriteTimeout plus grace even when the close never completes; its outcome
    // is not used.
    if (!OnIoThread()) outcome.wait_for(params_.Timing.WriteTimeout + kOutcomeGrace);
  }
  StopStats();
  // Pings still outstanding are dropped; a pong that arrives later is reported as being for an
  // unknown ping id.
  pings_.Clear();

  Log().Debug().Msgf("DEBUG WSS Stop: Waiting for client {} tasks to end", id_);
  // An I/O thread must not wait: the loop it waits for may need that very thread.
  if (!OnIoThread()) WaitForLoops();
  Log().Debug().Msgf("DEBUG WSS Stop: All tasks for client {} have ended", id_);
  return {};
}

}  // namespace wss_client
