/*
 * Serves HTTP on the IPv4 loopback address with Boost.Beast on the shared I/O runtime. Listen
 * opens a Listener that accepts each connection onto its own strand and hands it to Core. Core
 * starts a Session for it unless the server is stopping or at its connection limit. A Session
 * reads one request with a fresh parser, passes it to the handler, writes the answer, and reads
 * again while the connection stays open. Core counts the listener and each session in live;
 * Shutdown closes the listener, asks the sessions to end once idle, and waits for live to reach
 * zero.
 */
#include "controller/local_api/api_server.h"

#include <array>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>

#include "common/accept_backoff.h"
#include "common/io_runtime.h"
#include "common/time_text.h"
#include "controller/base/log.h"
#include "controller/local_api/api_http.h"

namespace controller {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// How long the rest of a refused request is read and dropped before the connection closes.
constexpr auto kDrainLimit = std::chrono::milliseconds(500);

class Session;

}  // namespace

// Shared by the listener and the sessions: counts what is still alive so that Shutdown can
// wait for it, and lists the sessions so that Shutdown can reach them.
struct APIServer::Core : std::enable_shared_from_this<APIServer::Core> {
  APIHandler handler;
  APIServerLimits limits;
  std::mutex mu;
  std::condition_variable done;
  // Counts the listener plus each open session. Leave wakes Shutdown when it reaches zero.
  int live = 0;
  // Counts sessions only; checked against MaxConnections.
  int connections = 0;
  // Set when a connection was turned away, so that a flood logs once, not per connection.
  bool full = false;
  bool stopping = false;
  // Weak, so the list never keeps a finished session alive. Expired entries are pruned when a new
  // session starts.
  std::vector<std::weak_ptr<Session>> sessions;
  // Set by Listen once the port is open and taken out by the first BeginShutdown, so the listener
  // is closed at most once.
  std::function<void()> closeListener;

  void StartSession(tcp::socket socket);
  void Leave() {
    std::lock_guard guard(mu);
    if (--live == 0) done.notify_all();
  }
  void EndSession() {
    {
      std::lock_guard guard(mu);
      --connections;
      // Clearing full lets the next refused connection log the limit again.
      full = false;
    }
    Leave();
  }
  // Closes the listener and asks every session to end once idle. Does not wait.
  void BeginShutdown();
};

namespace {

// One connection: read a request, answer it, and read the next while the client keeps the
// connection open.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, std::shared_ptr<APIServer::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}
  // Runs when the last handler holding the session lets go, so the counts drop only after the
  // connection's work has ended.
  ~Session() { core_->EndSession(); }

  void Run() {
    // All of a session's reads, writes and Shutdown run on the socket's strand, so its fields need
    // no lock.
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

  // Ends the connection now when it waits for a request that has not begun, otherwise after
  // the answer to the request in progress.
  void Shutdown() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->closing_ = true;
      // Idle means a read is pending with no byte of a request received or buffered. Closing then
      // ends that read with an error and OnRead closes the connection. A request already in
      // progress finishes instead and gets an answer without keep-alive.
      if (self->reading_ && !self->parser_->got_some() && self->buffer_.size() == 0) {
        self->stream_.close();
      }
    });
  }

 private:
  void DoRead() {
    if (closing_) return Close();
    // A Beast parser handles one message, so each request gets a new parser with the body limit
    // set again.
    parser_.emplace();
    parser_->body_limit(core_->limits.MaxBodyBytes);
    // The timer covers the whole read. When it expires, the read ends with an error for which
    // ReadFailureAnswer gives nothing, so the connection just closes.
    stream_.expires_after(core_->limits.ReadTimeout);
    reading_ = true;
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::OnRead, shared_from_this()));
  }

  void OnRead(beast::error_code ec, std::size_t) {
    reading_ = false;
    if (ec) {
      if (auto refusal = ReadFailureAnswer(ec)) return Refuse(std::move(*refusal));
      return Close();
    }
    auto& request = parser_->get();
    APIRequest in = ToAPIRequest(request);
    // When an endpoint cannot be read, its fields stay empty, and PeerOwner then reports the owner
    // as unknown.
    if (const auto peer = stream_.socket().remote_endpoint(ec); !ec) {
      in.PeerAddress = peer.address().to_string();
      in.PeerPort = peer.port();
    }
    if (const auto local = stream_.socket().local_endpoint(ec); !ec) {
      in.LocalAddress = local.address().to_string();
      in.LocalPort = local.port();
    }
    // The answer keeps the client's HTTP version and its keep-alive choice.
    Respond(core_->handler(std::move(in)), request.version(), request.keep_alive());
  }

  // An answer to a request that was not read to its end: the rest of it is read and dropped
  // after the answer, since closing with unread data would reset the connection and could
  // destroy the answer before the client reads it.
  void Refuse(APIResponse answer) {
    unreadRequest_ = true;
    // Sent with a fixed version of 1.1 and keep-alive off, so OnWrite drains the rest of the
    // request instead of reading another one.
    Respond(std::move(answer), 11, false);
  }

  void Respond(APIResponse answer, unsigned version, bool keepAlive) {
    response_ = {};
    response_.version(version);
    response_.result(static_cast<unsigned>(answer.Status));
    if (!answer.ContentType.empty()) response_.set(http::field::content_type, answer.ContentType);
    if (!answer.Allow.empty()) response_.set(http::field::allow, answer.Allow);
    response_.set("X-Content-Type-Options", "nosniff");
    response_.body() = std::move(answer.Body);
    // A shutdown requested in the meantime turns keep-alive off, so this becomes the connection's
    // last answer.
    response_.keep_alive(keepAlive && !closing_);
    // prepare_payload sets Content-Length from the body.
    response_.prepare_payload();
    // An empty log text means a failed write is dropped silently, as it is for every Plain answer.
    writeFailureLog_ = std::move(answer.WriteFailureLog);
    stream_.expires_after(core_->limits.WriteTimeout);
    http::async_write(stream_, response_,
                      beast::bind_front_handler(&Session::OnWrite, shared_from_this()));
  }

  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) {
      if (!writeFailureLog_.empty())
        Log().Error().Err(common::Error(ec.message())).Msg(writeFailureLog_);
      return Close();
    }
    // With keep-alive the next request is read, and it may already be sitting in buffer_.
    if (!response_.keep_alive()) return unreadRequest_ ? Drain() : Close();
    DoRead();
  }

  void Close() {
    beast::error_code ignored;
    // Sending FIN before closing lets the client read the whole answer.
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.close();
  }

  void Drain() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    // The client gets kDrainLimit, 500 ms, to finish sending. The timer's error, or the client's
    // end of stream, closes the socket.
    stream_.expires_after(kDrainLimit);
    DrainSome();
  }

  void DrainSome() {
    // Reads into the 4096-byte scratch array and discards the data, over and over until an error
    // occurs.
    stream_.async_read_some(net::buffer(drained_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->stream_.close();
                              self->DrainSome();
                            });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<APIServer::Core> core_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> response_;
  std::string writeFailureLog_;
  bool reading_ = false;
  bool closing_ = false;
  bool unreadRequest_ = false;
  std::array<char, 4096> drained_{};
};

class Listener : public std::enable_shared_from_this<Listener> {
 public:
  explicit Listener(std::shared_ptr<APIServer::Core> core)
      : acceptor_(net::make_strand(common::IoRuntime::Shared().Context())),
        retry_(acceptor_.get_executor()),
        core_(std::move(core)) {}
  // Listen counted the listener in live before creating it, so the listener's end is its part of
  // what Shutdown waits for.
  ~Listener() { core_->Leave(); }

  common::Status Open(int port) {
    const tcp::endpoint endpoint(net::ip::address_v4::loopback(),
                                 static_cast<unsigned short>(port));
    beast::error_code ec;
    if (acceptor_.open(endpoint.protocol(), ec); ec) return Failed("open", ec);
    // reuse_address lets a restart bind the port while old connections still linger in TIME_WAIT.
    if (acceptor_.set_option(net::socket_base::reuse_address(true), ec); ec) {
      return Failed("set option", ec);
    }
    // For port 8589, a bind failure reads as "listen tcp 8589: " followed by the system message.
    if (acceptor_.bind(endpoint, ec); ec) return Failed(fmt::format("listen tcp {}", port), ec);
    if (acceptor_.listen(net::socket_base::max_listen_connections, ec); ec) {
      return Failed("listen", ec);
    }
    return common::Ok();
  }

  void Accept() {
    // Each accepted socket gets a fresh strand of its own.
    acceptor_.async_accept(net::make_strand(common::IoRuntime::Shared().Context()),
                           beast::bind_front_handler(&Listener::OnAccept, shared_from_this()));
  }

  void Close() {
    // Posted to the acceptor's strand. Closing cancels the pending accept, whose handler then
    // returns without accepting again and lets go of the last reference to the listener.
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      self->acceptor_.close(ignored);
      self->retry_.cancel();
    });
  }

 private:
  static common::Status Failed(const std::string& step, const beast::error_code& ec) {
    return common::Fail(common::Errorf("{}: {}", step, ec.message()));
  }

  void OnAccept(beast::error_code ec, tcp::socket socket) {
    // A closed acceptor ends the accept loop, even for a socket accepted just before; that socket
    // is dropped.
    if (!acceptor_.is_open()) return;
    if (ec) {
      Log().Error().Err(common::Error(ec.message())).Msg("API server accept error");
      // After a failed accept, the next try waits for AcceptBackoff's delay, so a lasting error
      // does not spin. A cancelled timer ends the loop.
      retry_.expires_after(backoff_.Next());
      retry_.async_wait([self = shared_from_this()](beast::error_code waitError) {
        if (!waitError) self->Accept();
      });
      return;
    }
    backoff_.Reset();
    core_->StartSession(std::move(socket));
    Accept();
  }

  tcp::acceptor acceptor_;
  net::steady_timer retry_;
  common::AcceptBackoff backoff_;
  std::shared_ptr<APIServer::Core> core_;
};

}  // namespace

void APIServer::Core::StartSession(tcp::socket socket) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(mu);
    if (stopping) return;
    // Over the limit the connection is dropped unanswered. The warning is logged once until a
    // session ends and clears full.
    if (connections >= limits.MaxConnections) {
      if (!std::exchange(full, true)) {
        Log()
            .Warn()
            .Int("limit", limits.MaxConnections)
            .Msg("API server connection limit reached, closing new connections");
      }
      return;  // the socket closes as it goes out of scope
    }
    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
    // Both counts rise under mu together with the session's creation and listing. A concurrent
    // BeginShutdown therefore either set stopping before this point or finds the session in its
    // list.
    ++connections;
    ++live;
    session = std::make_shared<Session>(std::move(socket), shared_from_this());
    sessions.push_back(session);
  }
  // Run is called after mu is released; EndSession and Leave both take mu.
  session->Run();
}

void APIServer::Core::BeginShutdown() {
  std::vector<std::weak_ptr<Session>> open;
  std::function<void()> close;
  {
    std::lock_guard guard(mu);
    stopping = true;
    // The list and the listener closer are taken out under mu and used after it, so a second call
    // finds both empty and does nothing more.
    open.swap(sessions);
    close.swap(closeListener);
  }
  if (close) close();
  for (const auto& weak : open) {
    if (auto session = weak.lock()) session->Shutdown();
  }
}

common::Result<std::shared_ptr<APIServer>> APIServer::Listen(int port, APIHandler handler,
                                                             APIServerLimits limits) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->limits = limits;
  // live starts at one for the listener, so Shutdown also waits for the listener to end.
  core->live = 1;  // the listener
  auto listener = std::make_shared<Listener>(core);
  // On failure the listener is destroyed here; its Leave brings live to zero, and no APIServer is
  // made.
  if (auto opened = listener->Open(port); !opened) return common::Fail(opened.error());
  // The listener is held weakly because it already holds the Core; a strong pointer here would
  // keep both alive for good.
  core->closeListener = [weak = std::weak_ptr<Listener>(listener)] {
    if (auto alive = weak.lock()) alive->Close();
  };
  // The pending accept's handler holds the listener, so the listener lives as long as the accept
  // loop runs.
  listener->Accept();
  return std::shared_ptr<APIServer>(new APIServer(std::move(core)));
}

APIServer::APIServer(std::shared_ptr<Core> core) : core_(std::move(core)) {}

APIServer::~APIServer() {
  // Starts the shutdown without waiting. Core lives on in the listener and the sessions until they
  // end.
  core_->BeginShutdown();
}

common::Status APIServer::Shutdown(std::chrono::nanoseconds timeout) {
  core_->BeginShutdown();
  std::unique_lock lock(core_->mu);
  // Waits until live reaches zero, woken by Leave. On timeout, the sessions still open stay open
  // and the error reports the timeout.
  if (!core_->done.wait_for(lock, timeout, [this] { return core_->live == 0; })) {
    return common::Fail(
        common::Errorf("connections still open after {}", common::FormatDuration(timeout)));
  }
  return common::Ok();
}

}  // namespace controller
