/*
 * Dials a relay over plain TCP or TLS, directly or through a proxy tunnel, upgrades the link to
 * WebSocket, and then serves as the live connection. StartDial builds a TLS context only for
 * secure URLs and returns one object that is both the Dial and, once the dial succeeds, the
 * Connection. The dial runs resolve, connect, optional tunnel, optional TLS handshake and upgrade,
 * and every path ends in FinishDial, which reports once through dial_done_. Afterwards one read
 * loop delivers messages until EndReading, and writes go through a queue one at a time under a
 * single shared watch timer. Each completion captures a shared_ptr to the object, so it lives
 * until its last pending operation ends.
 */
#include "wss_client/connection.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <utility>

#include "common/transport_stream.h"

namespace wss_client::detail {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

// Reported as CloseCode when the relay's close frame carried no code.
constexpr std::uint16_t kNoStatusReceived = 1005;

// Prefixes the step with the error code's message, e.g. "read: " followed by the message.
common::Error Fail(std::string_view what, const error_code& ec) {
  return common::Errorf("{}: {}", what, ec.message());
}

// Disabling SSLv2, SSLv3, TLS 1.0 and 1.1 leaves TLS 1.2 and later. When verification is on, the
// peer is checked against the system anchors plus ExtraCAPEM, which adds to them rather than
// replacing them.
std::shared_ptr<ssl::context> ClientTLS(const DialRequest& request) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (request.InsecureSkipVerify) {
    ctx->set_verify_mode(ssl::verify_none);
  } else {
    ctx->set_verify_mode(ssl::verify_peer);
    // Without the anchors every verification fails, which is safe.
    error_code ignored;
    ctx->set_default_verify_paths(ignored);
    if (!request.ExtraCAPEM.empty()) {
      ctx->add_certificate_authority(net::buffer(request.ExtraCAPEM), ignored);
    }
  }
  return ctx;
}

// The same object serves as the pending dial and, once FinishDial succeeds, as the connection it
// hands out.
class WsConnection final : public Connection,
                           public Dial,
                           public std::enable_shared_from_this<WsConnection> {
 public:
  // Without a TLS context the connection is plain.
  WsConnection(const Strand& strand, DialRequest request, std::shared_ptr<ssl::context> tls)
      : request_(std::move(request)),
        tls_(std::move(tls)),
        resolver_(strand),
        ws_(tls_ ? common::TransportStream(strand, *tls_) : common::TransportStream(strand)),
        dial_timer_(strand),
        read_timer_(strand),
        write_timer_(strand) {}

  // ---- dial ----

  void Begin(std::function<void(DialOutcome)> done) {
    // dial_done_ also marks a dial in progress: FinishDial clears it, so a late timer or Cancel
    // does nothing after the dial has ended.
    dial_done_ = std::move(done);
    // On expiry the abort makes the step in flight fail; FinishDial then replaces that step's
    // error with the handshake timeout. FinishDial cancels this timer, so ec is set whenever the
    // dial ended first.
    dial_timer_.expires_after(request_.HandshakeTimeout);
    dial_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (ec || !self->dial_done_) return;
      self->dial_timed_out_ = true;
      self->Abort();
    });
    // With a proxy the TCP connection goes to the proxy, and the relay's host and port are only
    // sent in the tunnel request.
    const bool proxied = request_.Proxy.has_value();
    resolver_.async_resolve(
        proxied ? request_.Proxy->Host : request_.URL.Host,
        proxied ? request_.Proxy->Port : request_.URL.Port,
        [self = shared_from_this()](const error_code& ec, tcp::resolver::results_type r) {
          self->OnResolve(ec, std::move(r));
        });
  }

  // After the dial has finished this does nothing; otherwise the aborted step fails and FinishDial
  // reports "dial cancelled".
  void Cancel() override {
    if (!dial_done_) return;
    cancelled_ = true;
    Abort();
  }

  // ---- connection ----

  void StartReading(std::function<void(common::ByteView)> on_message, std::function<void()> on_pong,
                    std::function<void(const ReadEnd&)> on_end) override {
    on_message_ = std::move(on_message);
    on_pong_ = std::move(on_pong);
    on_end_ = std::move(on_end);
    // Only pongs are forwarded; pings and close frames are not passed to the caller.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && on_pong_) on_pong_();
    });
    Read();
  }

  void SetReadDeadline(std::chrono::nanoseconds from_now) override {
    // Each call bumps read_gen_, so an earlier wait that completes late finds a different
    // generation and does nothing. Example: a deadline of 30s set at t=0 and moved at t=10 by a
    // pong closes the socket only at t=40.
    const std::uint64_t gen = ++read_gen_;
    read_timer_.expires_after(from_now);
    read_timer_.async_wait([self = shared_from_this(), gen](const error_code& ec) {
      if (ec || gen != self->read_gen_ || !self->on_end_) return;
      // Closing the socket fails the pending read; EndReading sees this flag and reports the pong
      // timeout instead of the read error.
      self->read_timed_out_ = true;
      self->CloseSocket();
    });
  }

  void WriteBinary(common::Bytes message, WriteDone done) override {
    Enqueue(Pending{Pending::kBinary, std::move(message), 0, std::move(done)});
  }

  void WritePing(WriteDone done) override {
    Enqueue(Pending{Pending::kPing, {}, 0, std::move(done)});
  }

  void WriteClose(std::uint16_t code, WriteDone done) override {
    // Set before the close is written, so a read that ends meanwhile with "closed" is not reported
    // as a close frame sent by the relay.
    closed_locally_ = true;
    Enqueue(Pending{Pending::kClose, {}, code, std::move(done)});
  }

  void Shutdown() override {
    closed_locally_ = true;
    CloseSocket();
  }

  bool ClosedLocally() const override { return closed_locally_; }

 private:
  // One queued write: data is used only by kBinary and code only by kClose; done may be empty.
  struct Pending {
    enum Kind { kBinary, kPing, kClose } kind;
    common::Bytes data;
    std::uint16_t code;
    WriteDone done;
  };

  // Whichever dial step is in flight, resolve or a socket operation, completes with an error and
  // so reaches FinishDial.
  void Abort() {
    resolver_.cancel();
    CloseSocket();
  }

  // Closes the transport under the WebSocket stream without a close handshake; pending reads and
  // writes complete with errors.
  void CloseSocket() { ws_.next_layer().Close(); }

  void OnResolve(const error_code& ec, const tcp::resolver::results_type& results) {
    if (ec) return FinishDial(Fail(DialContext(), ec));
    ws_.next_layer().Tcp().async_connect(
        results, [self = shared_from_this()](const error_code& e, const tcp::endpoint&) {
          self->OnConnect(e);
        });
  }

  // Names the proxy when one is used, e.g. host h and port 443 without a proxy gives "dial tcp
  // h:443".
  std::string DialContext() const {
    if (request_.Proxy) {
      return fmt::format("proxy {}: dial tcp {}:{}", request_.Proxy->Display, request_.Proxy->Host,
                         request_.Proxy->Port);
    }
    return fmt::format("dial tcp {}:{}", request_.URL.Host, request_.URL.Port);
  }

  void OnConnect(const error_code& ec) {
    if (ec) return FinishDial(Fail(DialContext(), ec));
    // Each frame carries a datagram a tool waits for: it leaves at once instead of waiting for
    // the peer's acknowledgement of the one before (Nagle).
    error_code ignored;
    ws_.next_layer().Tcp().socket().set_option(tcp::no_delay(true), ignored);
    // Without a proxy the socket already reaches the relay; with one, a refused tunnel ends the
    // dial with the proxy's error.
    if (!request_.Proxy) return OnTransport();
    common::AsyncProxyTunnel(ws_.next_layer().Tcp(), *request_.Proxy, request_.URL.Host,
                             request_.URL.Port,
                             [self = shared_from_this()](std::optional<common::Error> refused) {
                               if (refused) return self->FinishDial(std::move(refused));
                               self->OnTransport();
                             });
  }

  // Connected to the relay itself or through the proxy's tunnel.
  void OnTransport() {
    if (auto* tls = ws_.next_layer().Tls()) {
      const std::string& host = request_.URL.Host;
      error_code not_ip;
      // make_address fails for a host name, so not_ip is set exactly when the host is not an
      // address literal.
      net::ip::make_address(host, not_ip);
      // SNI names hosts only; an address literal is never sent as a server name.
      if (not_ip && SSL_ctrl(tls->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                             TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) != 1) {
        return FinishDial(common::Error("tls: cannot set the server name"));
      }
      if (!request_.InsecureSkipVerify) {
        // Adds the host name check to the chain check that verify_peer already does.
        tls->set_verify_callback(ssl::host_name_verification(host));
      }
      tls->async_handshake(ssl::stream_base::client,
                           [self = shared_from_this()](const error_code& e) {
                             if (e) return self->FinishDial(Fail("tls handshake", e));
                             self->Upgrade();
                           });
    } else {
      Upgrade();
    }
  }

  void Upgrade() {
    ws_.set_option(websocket::stream_base::decorator(
        [headers = request_.Headers](websocket::request_type& req) {
          // set replaces a header of the same name, so when the list repeats a name the last value
          // is the one sent.
          for (const auto& [name, value] : headers) req.set(name, value);
        }));
    // response_ is kept so that a declined upgrade can report the relay's HTTP status.
    ws_.async_handshake(response_, request_.URL.HostHeader, request_.URL.Target,
                        [self = shared_from_this()](const error_code& ec) { self->OnUpgrade(ec); });
  }

  void OnUpgrade(const error_code& ec) {
    if (ec == websocket::error::upgrade_declined) {
      // The relay answered but not with an upgrade; its status is passed on so the loop can tell a
      // 401 apart.
      return FinishDial(common::Error("websocket: bad handshake"), response_.result_int());
    }
    if (ec) return FinishDial(Fail("websocket handshake", ec));
    ws_.binary(true);
    // A larger message fails the read with message_too_big, which EndReading reports as TooBig.
    ws_.read_message_max(kMaxRelayMessageBytes);
    FinishDial(std::nullopt);
  }

  // std::exchange clears dial_done_ before the call, so only the first of several completions
  // reports. A timeout wins over a cancellation, and either replaces the step's own error, even
  // when that step succeeded. HTTPStatus is non-zero only for a declined upgrade.
  void FinishDial(std::optional<common::Error> error, int status = 0) {
    dial_timer_.cancel();
    auto done = std::exchange(dial_done_, nullptr);
    if (!done) return;
    if (cancelled_) error = common::Error("dial cancelled");
    if (dial_timed_out_) {
      error = common::Errorf("{}: i/o timeout (no connection within the handshake time limit)",
                             DialContext());
    }
    DialOutcome outcome;
    outcome.HTTPStatus = status;
    if (error) {
      CloseSocket();
      outcome.Error = std::move(error);
    } else {
      outcome.Conn = shared_from_this();
    }
    done(std::move(outcome));
  }

  void Read() {
    // Each read gathers one complete message, text or binary, into buffer_.
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(const error_code& ec) {
    if (ec) return EndReading(ec);
    const auto data = buffer_.cdata();
    if (on_message_) {
      // The view points into buffer_, which is consumed right after the call, so it is valid only
      // while on_message_ runs.
      on_message_(common::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    }
    buffer_.consume(buffer_.size());
    Read();
  }

  void EndReading(const error_code& ec) {
    read_timer_.cancel();
    reading_ended_ = true;
    // A read can end with the socket still open (a peer that half-closed): a write stuck in it
    // keeps its watch, or nothing would ever end it.
    if (!writing_) StopWatchingWrites();
    // The generic read error is kept unless a more specific cause applies: read timeout first,
    // then an oversized message, then a close frame the relay sent.
    ReadEnd end{Fail("read", ec)};
    if (read_timed_out_) {
      end.Error = common::Error("read: i/o timeout (no pong within the read time limit)");
    } else if (ec == websocket::error::message_too_big) {
      end.TooBig = true;
      end.Error = common::Errorf("read: relay message larger than {} bytes, connection closed",
                                 kMaxRelayMessageBytes);
    } else if (ec == websocket::error::closed && !closed_locally_) {
      end.CloseFrame = true;
      end.CloseCode = ws_.reason().code == websocket::close_code::none
                          ? kNoStatusReceived
                          : static_cast<std::uint16_t>(ws_.reason().code);
      end.Error = common::Errorf("websocket: close {} {}", end.CloseCode,
                                 std::string_view(ws_.reason().reason));
    }
    // Dropping the callbacks breaks the reference cycle through the client's session.
    auto on_end = std::exchange(on_end_, nullptr);
    on_message_ = nullptr;
    on_pong_ = nullptr;
    if (on_end) on_end(end);
  }

  void Enqueue(Pending pending) {
    queue_.push_back(std::move(pending));
    // While a write is in progress, OnWritten starts the next one, so frames leave strictly in
    // queue order.
    if (!writing_) WriteNext();
  }

  void WriteNext() {
    if (queue_.empty()) return;
    writing_ = true;
    // The frame stays at the front of the queue until OnWritten, keeping the buffer that
    // async_write uses alive.
    Pending& next = queue_.front();
    write_started_ = std::chrono::steady_clock::now();
    if (!write_watch_armed_) WatchWrite(write_started_ + request_.WriteTimeout);
    // The defaulted size parameter lets one handler serve both async_write and the ping and close
    // operations.
    auto on_written = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
      self->OnWritten(ec);
    };
    switch (next.kind) {
      case Pending::kBinary:
        ws_.async_write(net::buffer(next.data), on_written);
        break;
      case Pending::kPing:
        ws_.async_ping({}, on_written);
        break;
      case Pending::kClose:
        // The stream allows one close message only, and none once a close handshake began.
        if (close_sent_ || !ws_.is_open()) {
          // Posting instead of calling at once lets OnWritten run after WriteNext returns, on the
          // strand that write_timer_ was built with.
          net::post(write_timer_.get_executor(),
                    [on_written] { on_written(websocket::error::closed); });
        } else {
          close_sent_ = true;
          ws_.async_close(websocket::close_reason(next.code), on_written);
        }
        break;
    }
  }

  // One timer watches every write: arming and cancelling one per frame cost a timer operation
  // and an extra completion per frame. On waking it times out a write that has passed its own
  // deadline, sleeps on until the deadline of a later write, and stays unarmed while idle.
  void WatchWrite(std::chrono::steady_clock::time_point deadline) {
    write_watch_armed_ = true;
    write_timer_.expires_at(deadline);
    // A watch cancelled by StopWatchingWrites finds watch_gen_ changed and returns without
    // clearing the flag of a newer watch.
    write_timer_.async_wait([self = shared_from_this(), gen = watch_gen_](const error_code& ec) {
      if (gen != self->watch_gen_) return;
      self->write_watch_armed_ = false;
      if (ec || !self->writing_) return;
      const auto due = self->write_started_ + self->request_.WriteTimeout;
      // Example with WriteTimeout 10s: frame A starts at t=0, so the watch is due at 10; A ends at
      // 3 and B starts at 4, so on waking at 10 the watch sleeps on until 14.
      if (std::chrono::steady_clock::now() < due) return self->WatchWrite(due);
      // The flag is never cleared, so this and every later write completion report the write
      // timeout.
      self->write_timed_out_ = true;
      self->CloseSocket();
    });
  }

  void StopWatchingWrites() {
    ++watch_gen_;
    write_watch_armed_ = false;
    write_timer_.cancel();
  }

  void OnWritten(const error_code& ec) {
    // The finished write is always the front one, since only one is in progress at a time.
    Pending done = std::move(queue_.front());
    queue_.pop_front();
    // A failed write ends the connection, as does the end of reading once the queue is empty:
    // the watch must not keep it alive.
    if (ec || (reading_ended_ && queue_.empty())) StopWatchingWrites();
    // Cleared before done runs: a write queued from inside done starts itself through Enqueue, and
    // the check below then skips a second start.
    writing_ = false;
    common::Status status;
    if (write_timed_out_) {
      status = common::Fail(common::Error("write: i/o timeout (write time limit exceeded)"));
    } else if (ec) {
      status = common::Fail(Fail("write", ec));
    }
    if (done.done) done.done(status);
    if (!writing_) WriteNext();
  }

  DialRequest request_;
  std::shared_ptr<ssl::context> tls_;  // outlives the stream that uses it
  tcp::resolver resolver_;
  websocket::stream<common::TransportStream> ws_;
  net::steady_timer dial_timer_;
  net::steady_timer read_timer_;
  net::steady_timer write_timer_;
  // Holds one incoming message at a time; emptied after each delivery.
  beast::flat_buffer buffer_;
  websocket::response_type response_;

  // Set from Begin until FinishDial; empty means no dial is in progress.
  std::function<void(DialOutcome)> dial_done_;
  bool cancelled_ = false;
  bool dial_timed_out_ = false;

  std::function<void(common::ByteView)> on_message_;
  std::function<void()> on_pong_;
  std::function<void(const ReadEnd&)> on_end_;
  // Incremented by every SetReadDeadline; only the wait carrying the latest value may close the
  // socket.
  std::uint64_t read_gen_ = 0;
  bool read_timed_out_ = false;

  std::deque<Pending> queue_;
  bool writing_ = false;
  bool write_timed_out_ = false;
  bool close_sent_ = false;
  bool closed_locally_ = false;
  bool reading_ended_ = false;
  // True while a wait armed by WatchWrite is pending, so WriteNext arms at most one.
  bool write_watch_armed_ = false;
  std::uint64_t watch_gen_ = 0;  // a cancelled watch's late completion finds it changed
  std::chrono::steady_clock::time_point write_started_;
};

}  // namespace

std::shared_ptr<Dial> StartDial(const Strand& strand, DialRequest request,
                                std::function<void(DialOutcome)> done) {
  auto tls = request.URL.Secure ? ClientTLS(request) : nullptr;
  auto conn = std::make_shared<WsConnection>(strand, std::move(request), std::move(tls));
  conn->Begin(std::move(done));
  return conn;
}

}  // namespace wss_client::detail
