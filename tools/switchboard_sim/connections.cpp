/*
 * Serves HTTP and WebSocket on one TCP listener, with or without TLS. Listener accepts sockets,
 * turns Nagle off, wraps each in a TransportStream and hands it to an HttpSession registered with
 * the hub. HttpSession reads one bounded request at a time under a 30-second deadline and answers
 * ordinary requests through Hub::Handle. On an authorized upgrade to /ws it moves its stream into
 * a WsSession. WsSession accepts the handshake, reports Opened, Received and Closed to the hub,
 * and sends data and a close through a queue that keeps one write in flight at a time.
 */
#include "switchboard_sim/connections.h"

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <optional>

#include "common/transport_stream.h"
#include "common/uuid.h"

namespace switchboard_sim {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

namespace {

using common::TransportStream;

// Limits on one parsed HTTP request's body and headers; going past either ends in a 413 reply from
// OnRead.
constexpr std::uint64_t kMaxBody = 64 * 1024;
constexpr std::uint32_t kMaxHeader = 16 * 1024;
// Largest WebSocket message read; a bigger one fails the read, which OnRead passes to the hub as a
// close.
constexpr std::size_t kMaxMessage = 1024 * 1024;
// Set before the TLS handshake and before each request read; Upgrade clears it with expires_never
// because the WebSocket stream uses its own suggested timeouts.
constexpr auto kRequestTimeout = std::chrono::seconds(30);

// prepare_payload sets Content-Length from the body; keep_alive false makes Write drop the
// connection once the reply is sent.
Response Plain(unsigned version, http::status status, std::string body, bool keep_alive) {
  Response response(status, version);
  response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.body() = std::move(body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

// Kept alive by the shared_ptr copies held in its pending handlers; the hub is given it through
// Track only after the handshake succeeds.
class WsSession final : public Peer, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(TransportStream&& stream, std::shared_ptr<Hub> hub)
      : ws_(std::move(stream)), hub_(std::move(hub)) {
    Info.ID = common::NewUUIDv4();
  }

  // request_ is kept as a member because async_accept still reads the request after Run returns.
  void Run(Request request, nlohmann::json claims) {
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(kMaxMessage);
    ws_.binary(true);
    // Counts the client's pings for Info; the pong itself is left to Beast.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++Info.WebSocketPings;
    });
    request_ = std::move(request);
    ws_.async_accept(request_,
                     [self = shared_from_this(), claims = std::move(claims)](const error_code& ec) {
                       // A failed handshake leaves the session untracked, so the hub sees neither
                       // Opened nor Closed for it.
                       if (ec)
                         return self->hub_->LogLine("WebSocket accept failed: " + ec.message());
                       self->hub_->Track(self);
                       self->open_ = true;
                       // What was queued during the handshake goes first; Opened may queue more.
                       if (!self->queue_.empty()) self->WriteNext();
                       self->hub_->Opened(self, claims);
                       self->Read();
                     });
  }

  // Frames sent before the handshake completes wait in the queue until open_ is set. Afterwards,
  // only the push that makes the queue non-empty starts WriteNext, because each finished write
  // chains the next. After Close or Silence, frames are dropped.
  void Send(common::Bytes frame) override {
    if (close_queued_ || silent_) return;
    queue_.push_back(Out{std::move(frame), 0});
    if (open_ && queue_.size() == 1) WriteNext();
  }

  // The close goes into the queue as an Out with a nonzero code, behind any pending data, and only
  // once; any later Send or Close is ignored.
  void Close(std::uint16_t code) override {
    if (close_queued_ || silent_) return;
    close_queued_ = true;
    queue_.push_back(Out{{}, code});
    if (open_ && queue_.size() == 1) WriteNext();
  }

  // Stops all further output and, through OnRead, all further reads, so the peer is left with a
  // session that no longer answers.
  void Silence() override { silent_ = true; }

  // Shuts both directions of the TCP socket, ignoring errors, then closes the stream; no WebSocket
  // close frame is sent.
  void Drop() override {
    error_code ignored;
    ws_.next_layer().Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().Close();
  }

 private:
  struct Out {
    common::Bytes data;
    std::uint16_t close_code;  // 0: a data message
  };

  void Read() {
    ws_.async_read(buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  // After any read error the session is no longer open. A clean close from the peer is reported by
  // its code, for example "close code 1000"; other errors are reported by their message.
  void OnRead(const error_code& ec) {
    if (ec) {
      open_ = false;
      std::string why = ec.message();
      if (ec == websocket::error::closed) {
        why = fmt::format("close code {}", static_cast<unsigned>(ws_.reason().code));
      }
      hub_->Closed(shared_from_this(), why);
      return;
    }
    // A silent session reads no more: the WebSocket layer answers pings only while reading.
    if (silent_) return;
    // The whole message is in buffer_ here. It goes to the hub as a view and is then consumed, so
    // Received must not keep the view.
    const auto data = buffer_.cdata();
    hub_->Received(*this,
                   common::ByteView(static_cast<const std::uint8_t*>(data.data()), data.size()));
    buffer_.consume(buffer_.size());
    Read();
  }

  // Needs a non-empty queue and no write in flight. The front entry stays queued until its handler
  // pops it, so its data stays valid during the async write. A write error discards everything
  // still queued.
  void WriteNext() {
    Out& next = queue_.front();
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return;
      }
      if (!self->queue_.empty()) self->WriteNext();
    };
    if (next.close_code != 0) {
      ws_.async_close(websocket::close_reason(next.close_code), done);
    } else {
      ws_.async_write(net::buffer(next.data), done);
    }
  }

  websocket::stream<TransportStream> ws_;
  std::shared_ptr<Hub> hub_;
  Request request_;
  beast::flat_buffer buffer_;
  std::deque<Out> queue_;
  bool open_ = false;
  bool close_queued_ = false;
  bool silent_ = false;
};

// Handles one connection's requests in turn, reusing buffer_ across them so that bytes read past
// one request feed the next.
class HttpSession final : public Connection, public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(std::shared_ptr<Hub> hub, net::ip::address peer, TransportStream stream)
      : hub_(std::move(hub)), peer_(std::move(peer)), stream_(std::move(stream)) {}

  // The TLS handshake runs under the request deadline; if it fails, the session simply ends with
  // no reply.
  void Run() {
    if (auto* tls = stream_.Tls()) {
      stream_.Tcp().expires_after(kRequestTimeout);
      tls->async_handshake(ssl::stream_base::server,
                           [self = shared_from_this()](const error_code& ec) {
                             if (!ec) self->Read();
                           });
    } else {
      Read();
    }
  }

  void Drop() override {
    error_code ignored;
    stream_.Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.Close();
  }

 private:
  // Each request gets a fresh parser because a Beast parser reads only one message; the limits and
  // the deadline are set anew each time.
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBody);
    parser_->header_limit(kMaxHeader);
    stream_.Tcp().expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](const error_code& ec, std::size_t) { self->OnRead(ec); });
  }

  // An oversized request gets a 413 as HTTP/1.1 (version 11) with keep-alive off, so Write closes
  // after sending. Any other error, the deadline included, drops the connection.
  void OnRead(const error_code& ec) {
    if (ec == http::error::body_limit || ec == http::error::header_limit ||
        ec == http::error::buffer_overflow) {
      return Write(Plain(11, http::status::payload_too_large, "request too large\n", false));
    }
    if (ec) return Drop();
    Request request = parser_->release();
    // Anything that is not an upgrade is answered by the hub and, if the response keeps alive,
    // followed by another Read.
    if (websocket::is_upgrade(request)) return Upgrade(std::move(request));
    Write(hub_->Handle(request, peer_));
  }

  // Only the path /ws, ignoring any query, is upgraded: "/ws?x=1" matches, while "/wsx" gets 404.
  // A refused upgrade is answered and the connection closed.
  void Upgrade(Request request) {
    const std::string_view target = request.target();
    if (target.substr(0, target.find('?')) != "/ws") {
      return Write(Plain(request.version(), http::status::not_found, "not found\n", false));
    }
    auto claims = hub_->Authorize(request);
    if (!claims) {
      hub_->LogLine(fmt::format("401 for a WebSocket upgrade from {}: {}", peer_.to_string(),
                                claims.error().Message()));
      return Write(Plain(request.version(), http::status::unauthorized, "unauthorized\n", false));
    }
    // After the stream moves out, this HttpSession starts no more I/O and ends once its last
    // handler reference goes.
    stream_.Tcp().expires_never();
    auto session = std::make_shared<WsSession>(std::move(stream_), hub_);
    session->Run(std::move(request), std::move(*claims));
  }

  // The response lives in a shared_ptr captured by the handler so that it outlives async_write.
  void Write(Response response) {
    auto shared = std::make_shared<Response>(std::move(response));
    http::async_write(stream_, *shared,
                      [self = shared_from_this(), shared](const error_code& ec, std::size_t) {
                        if (ec || !shared->keep_alive()) return self->Drop();
                        self->Read();
                      });
  }

  std::shared_ptr<Hub> hub_;
  net::ip::address peer_;
  TransportStream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

Listener::Listener(net::io_context& io, ssl::context* tls) : tls_(tls), acceptor_(io) {}

// Each step runs only if the previous one succeeded; the first error is reported together with the
// endpoint address and port.
common::Status Listener::Open(const tcp::endpoint& endpoint) {
  error_code ec;
  acceptor_.open(endpoint.protocol(), ec);
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    return common::Fail(common::Errorf("listen on {}:{}: {}", endpoint.address().to_string(),
                                       endpoint.port(), ec.message()));
  }
  return common::Ok();
}

void Listener::Serve(std::shared_ptr<Hub> hub) {
  hub_ = std::move(hub);
  Accept();
}

// Gives 0 if the acceptor has no local endpoint; after binding port 0 it reports the port the
// system chose.
std::uint16_t Listener::Port() const {
  error_code ec;
  return acceptor_.local_endpoint(ec).port();
}

// Closing the acceptor makes the pending accept finish with operation_aborted, which ends the
// Accept loop.
void Listener::Drop() {
  error_code ignored;
  acceptor_.close(ignored);
}

// Every completion except cancellation or a closed acceptor schedules the next accept, so a single
// failed accept does not stop listening. The peer address is read before the socket moves into the
// session; if it cannot be read, the default address is used.
void Listener::Accept() {
  acceptor_.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (!ec) {
      error_code peer_ec;
      const auto peer = socket.remote_endpoint(peer_ec).address();
      // Relayed frames leave at once, as a relay's must (Nagle off).
      socket.set_option(tcp::no_delay(true), peer_ec);
      auto session = std::make_shared<HttpSession>(
          self->hub_, peer,
          self->tls_ != nullptr ? TransportStream(std::move(socket), *self->tls_)
                                : TransportStream(std::move(socket)));
      // The session is registered with the hub before Run starts any I/O on it.
      self->hub_->Track(session);
      session->Run();
    }
    self->Accept();
  });
}

}  // namespace switchboard_sim
