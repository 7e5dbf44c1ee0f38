/*
 * Drives one live relay connection on the client's strand. Frames arrive through OnMessage and the
 * end of reading through OnReadEnd; a keep-alive timer writes WebSocket pings, and an optional
 * pair of timers sends latency pings and sweeps stale ones. Each loop ends through ReportLost, and
 * End clears on_lost_ first so that a deliberate teardown is not reported. Timer handlers hold the
 * session strongly, while read callbacks hold it weakly.
 */
#include "wss_client/session.h"

#include "wss_client/errors.h"

namespace wss_client {
namespace {

using boost::system::error_code;

// WebSocket close codes that count as an ordinary end rather than a read error.
constexpr std::uint16_t kCloseGoingAway = 1001;
constexpr std::uint16_t kCloseAbnormal = 1006;
// Added to the sent-traffic count for each keep-alive ping written.
constexpr std::uint64_t kPingWireBytes = 10;

}  // namespace

// The timers are bound to the client's strand, so their handlers run there alongside the read
// callbacks.
Session::Session(std::shared_ptr<Client::Impl> impl, std::shared_ptr<detail::Connection> conn,
                 Lifetime lifetime, std::function<void()> on_lost)
    : impl_(std::move(impl)),
      conn_(std::move(conn)),
      lifetime_(std::move(lifetime)),
      on_lost_(std::move(on_lost)),
      keep_alive_timer_(impl_->strand_),
      ping_timer_(impl_->strand_),
      sweep_timer_(impl_->strand_) {}

void Session::Start() {
  // Weak: the connection must not keep its session alive, or a read that never completes
  // (the process ends first) leaves the two holding each other.
  const std::weak_ptr<Session> weak = weak_from_this();
  conn_->StartReading(
      [weak](common::ByteView raw) {
        if (auto self = weak.lock()) self->OnMessage(raw);
      },
      [weak] {
        // Each pong pushes the read deadline out again, so a silent link times out
        // ReadTimeoutAfterPong after the last pong.
        if (auto self = weak.lock()) {
          self->conn_->SetReadDeadline(self->impl_->params_.Timing.ReadTimeoutAfterPong);
        }
      },
      [weak](const detail::ReadEnd& end) {
        if (auto self = weak.lock()) self->OnReadEnd(end);
      });
  keep_alive_running_ = true;
  ScheduleKeepAlive();
  if (impl_->ping_.Enabled) StartPingLoop();
}

void Session::OnLifetimeRaised() {
  EndKeepAlive();
  EndPingLoop();
  ReportLost();
}

void Session::End() {
  on_lost_ = nullptr;
  EndKeepAlive();
  EndPingLoop();
}

void Session::ReportLost() {
  // std::exchange empties on_lost_ before the call, so the other loops find nothing to report when
  // they end later.
  if (auto on_lost = std::exchange(on_lost_, nullptr)) on_lost();
}

// ---- read loop ----

void Session::OnMessage(common::ByteView raw) {
  impl_->traffic_.AddReceived(raw.size());
  const auto frame = DecodeFrame(raw);
  if (!frame) {
    impl_->Error()
        .Err(common::Wrap(ErrInvalid, "message format"))
        .Msg("Failed to parse typed message");
    return;
  }
  // A ping-type frame arriving here is the relay's answer to a latency ping; it is handled as a
  // pong and never reaches the handler.
  if (frame->Type == MessageTypePing) {
    impl_->Debug().Msg("Received pong message");
    impl_->HandlePong(frame->Content);
    return;
  }
  if (frame->Type == MessageTypeLatency) {
    impl_->Debug().Msg("Received latency message");
    impl_->HandleLatencyTable(frame->Content);
    return;
  }
  // The handler gets the raw frame, not the decoded one, and ProcessMessage decodes it again.
  impl_->WithHandler([raw](MessageHandler& h) { ProcessMessage(h, raw); });
}

void Session::OnReadEnd(const detail::ReadEnd& end) {
  // Too-big frames and close codes other than 1001 and 1006 are logged as errors; everything else,
  // including reads that end without a close frame, is logged at debug level.
  if (end.TooBig ||
      (end.CloseFrame && end.CloseCode != kCloseGoingAway && end.CloseCode != kCloseAbnormal)) {
    impl_->Error().Err(end.Error).Msg("Read error");
  } else {
    impl_->Debug().Err(end.Error).Msg("Connection closed");
  }
  ReportLost();
}

// ---- keep-alive loop ----

void Session::ScheduleKeepAlive() {
  keep_alive_timer_.expires_after(impl_->params_.Timing.KeepAliveInterval);
  // Capturing shared_from_this keeps the session alive until the wait completes; cancel completes
  // it with an error code, which ends the loop.
  keep_alive_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->keep_alive_running_) return;
    self->KeepAliveTick();
  });
}

void Session::KeepAliveTick() {
  bool active = false;
  {
    const std::shared_lock lock(impl_->mu_);
    // The session is stale once the client has stopped or moved on to another connection.
    active = impl_->running_ && impl_->conn_ == conn_;
  }
  if (lifetime_.Raised() || !active) {
    EndKeepAlive();
    ReportLost();
    return;
  }
  conn_->WritePing([self = shared_from_this()](const common::Status& written) {
    if (!written) {
      // A write that fails because this side closed the connection is not logged as an error.
      if (!self->conn_->ClosedLocally()) {
        self->impl_->Error().Err(written.error()).Msg("Write ping error");
      }
      self->EndKeepAlive();
      self->ReportLost();
      return;
    }
    self->impl_->traffic_.AddSent(kPingWireBytes);
    // End or a lifetime raise may have run while the write was pending; in that case no new wait
    // is scheduled.
    if (self->keep_alive_running_) self->ScheduleKeepAlive();
  });
}

void Session::EndKeepAlive() {
  keep_alive_running_ = false;
  keep_alive_timer_.cancel();
}

// ---- latency ping loop ----

void Session::StartPingLoop() {
  ping_loop_running_ = true;
  // The first ping goes out at once rather than after one interval; its callback holds only impl_,
  // not the session.
  impl_->SendPingAsync([impl = impl_](const common::Status& sent) {
    if (!sent) {
      impl->Error().Err(sent.error()).Msg("Failed to send initial latency ping");
    } else {
      impl->Debug().Msg("Sent initial latency ping");
    }
  });
  SchedulePing();
  ScheduleSweep();
}

void Session::SchedulePing() {
  ping_timer_.expires_after(impl_->ping_.Interval);
  ping_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->ping_loop_running_) return;
    self->PingTick();
  });
}

void Session::ScheduleSweep() {
  sweep_timer_.expires_after(impl_->ping_.CleanupInterval);
  sweep_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
    if (ec || !self->ping_loop_running_) return;
    self->impl_->SweepPings();
    self->ScheduleSweep();
  });
}

void Session::PingTick() {
  bool connected = false, running = false, terminal = false;
  {
    const std::shared_lock lock(impl_->mu_);
    connected = impl_->connected_;
    running = impl_->running_;
    terminal = impl_->terminally_disconnected_;
  }
  if (terminal || !running) {
    impl_->Debug().Msg(terminal ? "Client is terminally disconnected, stopping ping loop"
                                : "Client is not running, stopping ping loop");
    EndPingLoop();
    ReportLost();
    return;
  }
  // While disconnected, the tick only skips the send and the timer keeps running.
  if (connected) {
    impl_->SendPingAsync([impl = impl_](const common::Status& sent) {
      if (!sent) impl->Error().Err(sent.error()).Msg("Failed to send latency ping");
    });
  } else {
    impl_->Debug().Msg("Skip sending ping while disconnected");
  }
  SchedulePing();
}

void Session::EndPingLoop() {
  if (!ping_loop_running_) return;
  ping_loop_running_ = false;
  ping_timer_.cancel();
  sweep_timer_.cancel();
  impl_->Debug().Msg("Ping loop exited");
}

}  // namespace wss_client
