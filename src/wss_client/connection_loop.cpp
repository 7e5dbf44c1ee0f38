/*
 * Keeps one Connect's client connected until its lifetime is raised or it gives up: each cycle
 * fetches a token, dials, and hands a successful connection to a Session. A lost connection is
 * closed with a normal close frame, followed by a token check and ReconnectDelay before a new
 * cycle; a failed attempt waits a back-off that grows with the attempt count. An expired token,
 * before dialling, on a 401 or after a loss, ends the client through GiveUp. Attempt checks the
 * lifetime and the running flags before every try, and each exit goes through End, which drops the
 * lifetime registration and counts the loop out for Stop.
 */
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>

#include "wss_client/client_impl.h"
#include "wss_client/session.h"
#include "wss_client/token_check.h"

namespace wss_client {
namespace {

namespace net = boost::asio;
using boost::system::error_code;

// A 401 ends the client only when the token sent is also expired; otherwise the attempt is
// retried.
constexpr int kUnauthorized = 401;
constexpr std::uint16_t kCloseNormal = 1000;
// Added to the sent traffic for the close frame whether or not its write succeeded.
constexpr std::uint64_t kCloseWireBytes = 16;

// Dials, redials with back-off, runs one Session per connection and gives up once the token
// has expired. One instance per Connect; every member runs on the client's strand.
class ConnectionLoop : public std::enable_shared_from_this<ConnectionLoop> {
 public:
  ConnectionLoop(std::shared_ptr<Client::Impl> impl, AuthTokenGetter token_getter,
                 Lifetime lifetime)
      : impl_(std::move(impl)),
        token_getter_(std::move(token_getter)),
        lifetime_(std::move(lifetime)),
        backoff_timer_(impl_->strand_),
        reconnect_timer_(impl_->strand_) {}

  void Start() {
    // The raise callback may run on any thread, so it posts to the strand; the weak reference
    // keeps a registration from holding a finished loop alive.
    raise_id_ = lifetime_.OnRaise([weak = weak_from_this(), strand = impl_->strand_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock()) self->OnLifetimeRaised();
      });
    });
    Cycle();
  }

 private:
  // The back-off completion calls Attempt, which ends the loop on a raised lifetime; the reconnect
  // wait is left to run out.
  void OnLifetimeRaised() {
    backoff_timer_.cancel();
    if (dial_) dial_->Cancel();
    if (session_) session_->OnLifetimeRaised();
  }

  void Cycle() {
    // Resetting the count restarts the back-off from its initial delay and keeps the first try of
    // a cycle from setting the retry state.
    attempt_ = 0;
    Attempt();
  }

  common::Result<std::string> GetToken() {
    // An exception from the getter becomes an error result, so it is logged and backed off like
    // any other token failure.
    try {
      return token_getter_();
    } catch (const std::exception& e) {
      return common::Fail(common::Errorf("PANIC RECOVERED in token getter: {}", e.what()));
    }
  }

  void Attempt() {
    if (lifetime_.Raised()) {
      bool was_running = false;
      {
        const std::unique_lock lock(impl_->mu_);
        // A newer Connect may already run with a lifetime of its own.
        if (impl_->lifetime_.SameAs(lifetime_)) was_running = std::exchange(impl_->running_, false);
      }
      impl_->Debug().Msg("WSS client stopping due to context cancellation");
      // Stop reports "disconnected" itself; a lifetime raised by its parent leaves that to us,
      // or the state would still read as before.
      if (was_running) impl_->SetState(kStateDisconnected);
      return End();
    }
    {
      const std::shared_lock lock(impl_->mu_);
      if (!impl_->running_ || impl_->terminally_disconnected_) {
        impl_->Debug().Msg("WSS client has been stopped or terminally disconnected");
        return End();
      }
    }
    // Counts tries within one cycle from 1; only the second and later ones set the retry state.
    ++attempt_;
    auto token = GetToken();
    if (!token) {
      impl_->Error().Err(token.error()).Msg("Failed to get auth token");
      if (attempt_ > 1) impl_->SetState(impl_->RetryState());
      return Backoff();
    }
    // An expired token ends the client without dialling; GiveUp(true, ...) also marks it
    // terminally disconnected.
    if (TokenExpired(*token, impl_->Logger().With("client_id", impl_->id_))) {
      impl_->Error().Msg("Token has expired, terminating client completely");
      impl_->GiveUp(true, "authentication token has expired");
      return End();
    }
    impl_->Info().Str("url", impl_->url_).Int("attempt", attempt_).Msg("WSS client connecting");
    Dial(*std::move(token));
  }

  void Dial(std::string token) {
    auto url = ParseRelayURL(impl_->url_);
    // A URL that does not parse goes through OnDialed like a failed dial, so it is logged and
    // backed off.
    if (!url) return OnDialed(detail::DialOutcome{nullptr, url.error(), 0}, token);
    detail::DialRequest request;
    {
      const std::shared_lock lock(impl_->mu_);
      // Of params_, only this flag is read under mu_.
      request.InsecureSkipVerify = impl_->params_.InsecureSkipVerify;
    }
    if (request.InsecureSkipVerify) {
      impl_->Warn().Msg("Using insecure TLS config (certificate validation disabled)");
    }
    // The proxy is chosen afresh on each try from the scheme and host.
    auto proxy = common::ProxyFor(url->Secure ? "wss" : "ws", url->Host);
    if (!proxy) return OnDialed(detail::DialOutcome{nullptr, proxy.error(), 0}, token);
    request.Proxy = *std::move(proxy);
    request.URL = *std::move(url);
    request.ExtraCAPEM = impl_->params_.ExtraCAPEM;
    request.Headers = RequestHeaders(impl_->params_, token, impl_->id_);
    request.HandshakeTimeout = impl_->params_.Timing.HandshakeTimeout;
    request.WriteTimeout = impl_->params_.Timing.WriteTimeout;
    dial_ = detail::StartDial(impl_->strand_, std::move(request),
                              [self = shared_from_this(), token](detail::DialOutcome outcome) {
                                self->OnDialed(std::move(outcome), token);
                              });
  }

  void OnDialed(detail::DialOutcome outcome, const std::string& token) {
    dial_.reset();
    // A dial that fails after the lifetime was raised, such as one ended by Cancel, returns to
    // Attempt, which ends the loop without logging a connection error.
    if (outcome.Error && lifetime_.Raised()) return Attempt();
    if (outcome.Error) {
      impl_->Error().Err(*outcome.Error).Msg("WSS client failed to connect");
      if (outcome.HTTPStatus != 0) {
        impl_->Debug().Int("status_code", outcome.HTTPStatus).Msg("Connection response status");
        if (outcome.HTTPStatus == kUnauthorized &&
            TokenExpired(token, impl_->Logger().With("client_id", impl_->id_))) {
          impl_->Error().Msg(
              "Received 401 Unauthorized and token is expired, terminating client completely");
          impl_->GiveUp(false, "authentication failed: token has expired");
          return End();
        }
      }
      if (attempt_ > 1) impl_->SetState(impl_->RetryState());
      return Backoff();
    }
    if (lifetime_.Raised()) {
      // The dial won the race with the lifetime: its connection is dropped and Attempt ends the
      // loop.
      outcome.Conn->Shutdown();
      return Attempt();
    }
    impl_->Info().Str("url", impl_->url_).Msg("WSS client connected");
    {
      const std::unique_lock lock(impl_->mu_);
      impl_->connected_ = true;
      impl_->ever_connected_ = true;
      // Published under mu_ for ActiveConnection, which hands it to senders.
      impl_->conn_ = outcome.Conn;
    }
    impl_->SetState(kStateConnected);
    session_ = std::make_shared<Session>(impl_, outcome.Conn, lifetime_,
                                         [self = shared_from_this()] { self->OnLost(); });
    session_->Start();
  }

  void Backoff() {
    if (lifetime_.Raised()) return Attempt();
    // The wait's error is ignored: a cancellation by OnLifetimeRaised also reaches Attempt, which
    // then ends the loop.
    const auto delay = BackoffDelay(attempt_, impl_->params_.Timing.InitialBackoff,
                                    impl_->params_.Timing.MaxBackoff);
    impl_->Debug().Dur("backoff", delay).Msg("Waiting before reconnect attempt");
    backoff_timer_.expires_after(delay);
    backoff_timer_.async_wait([self = shared_from_this()](const error_code&) { self->Attempt(); });
  }

  void OnLost() {
    // Clearing conn_ under mu_ stops new sends from reaching this connection before the close is
    // written.
    const auto session = std::exchange(session_, nullptr);
    session->End();
    std::shared_ptr<detail::Connection> conn;
    {
      const std::unique_lock lock(impl_->mu_);
      impl_->connected_ = false;
      conn = std::exchange(impl_->conn_, nullptr);
    }
    // When conn_ was already cleared, no close frame is sent.
    if (!conn) return AfterLoss();
    conn->WriteClose(kCloseNormal, [self = shared_from_this(), conn](const common::Status& s) {
      if (!s) self->impl_->Error().Err(s.error()).Msg("Write close message error");
      self->impl_->traffic_.AddSent(kCloseWireBytes);
      // The socket is shut down only after the close write completes, successfully or not; conn is
      // captured to keep it alive until then.
      conn->Shutdown();
      self->AfterLoss();
    });
  }

  void AfterLoss() {
    if (lifetime_.Raised()) return Attempt();
    impl_->Info().Msg("Connection lost, will reconnect");
    impl_->SetState(kStateReconnecting);
    auto token = GetToken();
    // A token that cannot be fetched does not stop reconnection; only a fetched token that has
    // expired does.
    if (!token) {
      impl_->Error().Err(token.error()).Msg("Failed to get auth token for reconnection check");
    } else if (TokenExpired(*token, impl_->Logger().With("client_id", impl_->id_))) {
      impl_->Error().Msg("Token has expired after connection loss, terminating client completely");
      impl_->GiveUp(true, "authentication token has expired, cannot reconnect");
      return End();
    }
    {
      const std::unique_lock lock(impl_->mu_);
      impl_->connected_ = false;
    }
    // This wait is not cut short by the lifetime: the next attempt step notices it.
    reconnect_timer_.expires_after(impl_->params_.Timing.ReconnectDelay);
    reconnect_timer_.async_wait([self = shared_from_this()](const error_code&) { self->Cycle(); });
  }

  void End() {
    // Runs once per loop on every exit path, so the loop count that Stop waits on reaches 0.
    lifetime_.Remove(raise_id_);
    impl_->LoopEnded();
  }

  std::shared_ptr<Client::Impl> impl_;
  AuthTokenGetter token_getter_;
  Lifetime lifetime_;
  std::uint64_t raise_id_ = 0;
  int attempt_ = 0;
  net::steady_timer backoff_timer_;
  net::steady_timer reconnect_timer_;
  std::shared_ptr<detail::Dial> dial_;
  std::shared_ptr<Session> session_;
};

}  // namespace

void StartConnectionLoop(const std::shared_ptr<Client::Impl>& impl, AuthTokenGetter token_getter,
                         Lifetime lifetime) {
  auto loop = std::make_shared<ConnectionLoop>(impl, std::move(token_getter), std::move(lifetime));
  // dispatch runs Start at once when the caller is already on the strand, otherwise queues it
  // there.
  net::dispatch(impl->strand_, [loop] { loop->Start(); });
}

}  // namespace wss_client
