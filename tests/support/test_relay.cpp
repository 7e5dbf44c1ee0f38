/*
 * Runs a WebSocket relay for tests on a single I/O thread and gives the test thread its controls
 * and recorded traffic. State owns the io_context, the acceptor, the optional TLS context and the
 * settings and records guarded by mu. Each accepted socket becomes a RelaySession that does the
 * TLS handshake if there is one, reads and records the HTTP upgrade, optionally waits, then
 * refuses or accepts and reads messages. Test-thread calls that touch sessions go through RunOnIo,
 * which posts a task and blocks until it has run. Settings are copied into a session when its
 * upgrade arrives, so a change affects later upgrades only.
 */
#include "support/test_relay.h"

#include <strings.h>

#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "common/transport_stream.h"
#include "support/certificates.h"

namespace test_support {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;

using common::TransportStream;

// Matches the "home" prefix followed by type bytes 0 and 2, the only frame echo mode answers;
// longer payloads still match.
bool IsLatencyPing(const common::Bytes& m) {
  return m.size() >= 6 && m[0] == 'h' && m[1] == 'o' && m[2] == 'm' && m[3] == 'e' && m[4] == 0 &&
         m[5] == 2;
}

}  // namespace

// Scans the recorded headers in order and compares names without case. The length check comes
// first, so strncasecmp compares whole names and "Host" never matches "Hostname"; when a header
// repeats, the first one wins.
std::string UpgradeRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

// A session as the relay's state sees it; the I/O thread is the only one that touches it.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void Send(common::Bytes message, bool text) = 0;
  virtual void Ping() = 0;
  virtual void Close(std::uint16_t code) = 0;
  virtual void Drop() = 0;
  // Upgrading or upgraded to WebSocket, and not yet closed or dropped.
  virtual bool Open() const = 0;
};

// Handlers capture shared_ptrs to this state, so it stays alive while any of them is still
// pending.
struct TestRelay::State : std::enable_shared_from_this<TestRelay::State> {
  RelayOptions options;
  net::io_context io;
  // Keeps io.run() from returning when nothing is pending, for example after Kill closes the
  // acceptor and drops every session; the destructor resets it so the thread can end.
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(io);
  std::optional<ssl::context> tls;
  std::string certificate;
  tcp::acceptor acceptor{io};
  // 0 until the first Listen, which binds an ephemeral port and stores it here; Restart binds this
  // stored port again.
  std::uint16_t port = 0;
  std::thread thread;

  // Guarded by mu: written on the I/O thread, read by tests.
  mutable std::mutex mu;
  unsigned refuse_status = 0;
  std::chrono::milliseconds upgrade_delay{0};
  SessionMode mode = SessionMode::kNormal;
  bool echo = false;
  std::vector<UpgradeRequest> upgrades;
  std::vector<common::Bytes> frames;
  std::size_t pings = 0;
  std::vector<std::uint16_t> close_codes;

  // I/O thread only. Every session from its accept on; silent sessions have no operation in
  // progress that would keep them alive, so they are held here.
  std::vector<std::weak_ptr<SessionBase>> sessions;
  std::vector<std::shared_ptr<SessionBase>> held;

  void Listen();
  void Accept();
  template <class Fn>
  void RunOnIo(Fn fn) {
    std::promise<void> done;
    net::post(io, [&] {
      fn();
      done.set_value();
    });
    done.get_future().wait();
  }
  template <class Fn>
  void ForEachSession(Fn fn) {
    RunOnIo([&] {
      // Expired entries are pruned only here, so sessions can still hold dead entries between
      // calls.
      std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
      for (const auto& weak : sessions) {
        if (auto s = weak.lock()) fn(*s);
      }
    });
  }
};

namespace {

// Each pending handler holds a shared_ptr to the session, so it lives while some operation is in
// progress or while held keeps it.
class RelaySession final : public SessionBase, public std::enable_shared_from_this<RelaySession> {
 public:
  RelaySession(std::shared_ptr<TestRelay::State> state, TransportStream stream)
      : state_(std::move(state)), ws_(std::move(stream)), delay_timer_(state_->io) {}

  // With TLS the handshake must finish before the HTTP request can be read; a failed handshake
  // ends the chain, and the session is released.
  void Run() {
    if (auto* tls = ws_.next_layer().Tls()) {
      tls->async_handshake(ssl::stream_base::server,
                           [self = shared_from_this()](const error_code& ec) {
                             if (!ec) self->ReadRequest();
                           });
    } else {
      ReadRequest();
    }
  }

  void Send(common::Bytes message, bool text) override {
    Enqueue(Out{std::move(message), text, Out::kMessage, 0});
  }
  void Ping() override { Enqueue(Out{{}, false, Out::kPing, 0}); }
  void Close(std::uint16_t code) override {
    open_ = false;  // one close message per session
    Enqueue(Out{{}, false, Out::kClose, code});
  }
  void Drop() override {
    // Marks the session closed and dropped and cancels a pending upgrade delay. It then shuts down
    // and closes the transport, so outstanding reads and writes finish with errors and release
    // their references.
    dropped_ = true;
    open_ = false;
    delay_timer_.cancel();
    error_code ignored;
    ws_.next_layer().Tcp().socket().shutdown(tcp::socket::shutdown_both, ignored);
    ws_.next_layer().Close();
  }

 private:
  struct Out {
    common::Bytes data;
    bool text;
    enum Kind { kMessage, kPing, kClose } kind;
    std::uint16_t code;
  };

  bool Open() const override { return open_; }

  // buffer_ keeps any bytes read past the request; a read error simply ends the chain.
  void ReadRequest() {
    http::async_read(ws_.next_layer(), buffer_, request_,
                     [self = shared_from_this()](const error_code& ec, std::size_t) {
                       if (!ec) self->OnRequest();
                     });
  }

  void OnRequest() {
    // The upgrade is recorded, and refuse status, delay and mode are copied under one lock, so a
    // request sees a consistent set of settings even while the test changes them.
    UpgradeRequest recorded;
    recorded.Target = std::string(request_.target());
    recorded.Received = std::chrono::steady_clock::now();
    for (const auto& field : request_) {
      recorded.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    std::chrono::milliseconds delay{0};
    {
      const std::lock_guard lock(state_->mu);
      state_->upgrades.push_back(std::move(recorded));
      refuse_ = state_->refuse_status;
      delay = state_->upgrade_delay;
      mode_ = state_->mode;
    }
    // A zero delay answers at once. Otherwise Drop may cancel the timer, and the resulting error
    // skips Answer.
    if (delay.count() == 0) return Answer();
    delay_timer_.expires_after(delay);
    delay_timer_.async_wait([self = shared_from_this()](const error_code& ec) {
      if (!ec) self->Answer();
    });
  }

  void Answer() {
    unsigned refuse = refuse_;
    // A request that is not a WebSocket upgrade is refused with 400, unless a refuse status is
    // already set, in which case that status wins.
    if (refuse == 0 && !websocket::is_upgrade(request_)) refuse = 400;
    if (refuse != 0) return Refuse(refuse);
    // Counts the client's pings; Beast itself answers them with pongs.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      const std::lock_guard lock(state_->mu);
      ++state_->pings;
    });
    // Open from here on, so that what a test sends as soon as the client sees the upgrade is
    // queued and goes out once the accept is done.
    open_ = true;
    ws_.async_accept(request_, [self = shared_from_this()](const error_code& ec) {
      // A session dropped while its accept finished must not be held past the relay's end.
      if (ec || self->dropped_) {
        self->open_ = false;
        self->queue_.clear();
        return;
      }
      self->accepted_ = true;
      // Messages queued while the accept was in flight go out now, in order.
      if (!self->queue_.empty()) self->WriteNext();
      // A silent-mode session has no WebSocket read keeping it alive, so held keeps it;
      // ReadRawOnce then reads the raw transport once.
      if (self->mode_ == SessionMode::kPongOnceThenSilent) {
        self->state_->held.push_back(self);
        return self->ReadRawOnce();
      }
      self->Read();
    });
  }

  void Refuse(unsigned status) {
    // The response is shared into the handler so it stays alive until async_write finishes; the
    // connection is dropped afterwards, whether or not the write succeeded. For example, status
    // 503 becomes http::status 503 through the cast.
    auto response = std::make_shared<http::response<http::string_body>>(
        static_cast<http::status>(status), request_.version());
    response->set(http::field::content_type, "text/plain");
    response->body() = "refused by test relay\n";
    response->prepare_payload();
    response->keep_alive(false);
    http::async_write(
        ws_.next_layer(), *response,
        [self = shared_from_this(), response](const error_code&, std::size_t) { self->Drop(); });
  }

  void Read() {
    ws_.async_read(read_buffer_, [self = shared_from_this()](const error_code& ec, std::size_t) {
      self->OnRead(ec);
    });
  }

  void OnRead(const error_code& ec) {
    // Any error ends the read loop and the session's open state; only a close from the client
    // records its close code.
    if (ec) {
      open_ = false;
      if (ec == websocket::error::closed) {
        const std::lock_guard lock(state_->mu);
        state_->close_codes.push_back(static_cast<std::uint16_t>(ws_.reason().code));
      }
      return;
    }
    const auto data = read_buffer_.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    common::Bytes message(bytes, bytes + data.size());
    // Consuming the whole buffer empties it for the next message, since each async_read fills it
    // with exactly one message.
    read_buffer_.consume(read_buffer_.size());
    bool echo = false;
    {
      const std::lock_guard lock(state_->mu);
      state_->frames.push_back(message);
      // Echo applies only to latency pings and is read for each message, so SetEchoLatencyPings
      // also takes effect on sessions already open.
      echo = state_->echo && IsLatencyPing(message);
    }
    // The echo goes out as binary, queued behind anything already waiting.
    if (echo) Send(std::move(message), false);
    Read();
  }

  // Answers the client's first WebSocket ping by hand and then never reads again.
  void ReadRawOnce() {
    // Reads once below the WebSocket layer and counts whatever arrives as the client's first ping
    // without parsing it. It then writes a fixed empty pong back, and nothing reads from this
    // session again.
    ws_.next_layer().async_read_some(
        net::buffer(raw_), [self = shared_from_this()](const error_code& ec, std::size_t) {
          if (ec) return;
          {
            const std::lock_guard lock(self->state_->mu);
            ++self->state_->pings;
          }
          static constexpr std::uint8_t kEmptyPong[] = {0x8A, 0x00};
          net::async_write(self->ws_.next_layer(), net::buffer(kEmptyPong),
                           [self](const error_code&, std::size_t) {});
        });
  }

  // A write starts here only when, after the accept, the queue goes from empty to one entry.
  // Otherwise the handler of the write in progress, or the accept handler, picks up the next
  // entry, so at most one write is ever outstanding.
  void Enqueue(Out out) {
    queue_.push_back(std::move(out));
    if (accepted_ && queue_.size() == 1) WriteNext();
  }

  void WriteNext() {
    // next stays valid until done pops it, because push_back on a deque keeps references to
    // existing elements.
    Out& next = queue_.front();
    // On error the rest of the queue is discarded, so a broken session stops writing.
    auto done = [self = shared_from_this()](const error_code& ec, std::size_t = 0) {
      self->queue_.pop_front();
      if (!ec && !self->queue_.empty()) self->WriteNext();
      if (ec) self->queue_.clear();
    };
    switch (next.kind) {
      case Out::kMessage:
        // Text mode is set for each message; for example, SendText followed by Send on one session
        // gives a text frame and then a binary one.
        ws_.text(next.text);
        ws_.async_write(net::buffer(next.data), done);
        break;
      case Out::kPing:
        ws_.async_ping({}, done);
        break;
      case Out::kClose:
        ws_.async_close(websocket::close_reason(next.code), done);
        break;
    }
  }

  std::shared_ptr<TestRelay::State> state_;
  websocket::stream<TransportStream> ws_;
  beast::flat_buffer buffer_;
  beast::flat_buffer read_buffer_;
  http::request<http::string_body> request_;
  net::steady_timer delay_timer_;
  unsigned refuse_ = 0;
  SessionMode mode_ = SessionMode::kNormal;
  bool open_ = false;
  bool dropped_ = false;
  bool accepted_ = false;
  std::deque<Out> queue_;
  std::array<std::uint8_t, 512> raw_{};
};

}  // namespace

void TestRelay::State::Listen() {
  // Binds the stored port, which is 0 the first time so the kernel picks one; reuse_address lets
  // Restart bind the same port soon after Kill has closed it.
  const tcp::endpoint endpoint(net::ip::make_address(options.IPv6 ? "::1" : "127.0.0.1"), port);
  acceptor.open(endpoint.protocol());
  acceptor.set_option(net::socket_base::reuse_address(true));
  acceptor.bind(endpoint);
  acceptor.listen();
  port = acceptor.local_endpoint().port();
  Accept();
}

void TestRelay::State::Accept() {
  // Each accepted socket gets a session, wrapped in TLS when the relay uses it. Accepting goes on
  // until an error, which includes the acceptor being closed by Kill or the destructor.
  acceptor.async_accept([self = shared_from_this()](const error_code& ec, tcp::socket socket) {
    if (ec) return;
    auto session = std::make_shared<RelaySession>(
        self, self->tls ? TransportStream(std::move(socket), *self->tls)
                        : TransportStream(std::move(socket)));
    self->sessions.push_back(session);
    session->Run();
    self->Accept();
  });
}

TestRelay::TestRelay(RelayOptions options) : state_(std::make_shared<State>()) {
  state_->options = options;
  state_->echo = options.EchoLatencyPings;
  // The TLS context is set up before Listen and before the thread starts, since the I/O thread
  // reads tls without taking the lock.
  if (options.TLS) {
    state_->tls.emplace(ssl::context::tls_server);
    if (options.Certificate) {
      InstallCertificate(*state_->tls, *options.Certificate);
      state_->certificate = options.Certificate->CertPEM;
    } else {
      state_->certificate = InstallSelfSignedCertificate(*state_->tls);
    }
  }
  state_->Listen();
  // The thread captures a raw pointer; the destructor joins it while state_ still holds the state.
  state_->thread = std::thread([state = state_.get()] { state->io.run(); });
}

TestRelay::~TestRelay() {
  // On the I/O thread this closes the acceptor, drops every live session and releases the held
  // ones, so nothing is left to keep io.run() busy.
  state_->RunOnIo([&] {
    error_code ignored;
    state_->acceptor.close(ignored);
    for (const auto& weak : state_->sessions) {
      if (auto s = weak.lock()) s->Drop();
    }
    state_->held.clear();
  });
  // With every socket closed the pending operations end, and with them the I/O thread.
  state_->work.reset();
  state_->thread.join();
}

std::uint16_t TestRelay::Port() const {
  return state_->port;
}

std::string TestRelay::URL() const {
  return std::string(state_->options.TLS ? "wss" : "ws") +
         (state_->options.IPv6 ? "://[::1]:" : "://127.0.0.1:") + std::to_string(state_->port);
}

std::string TestRelay::CertificatePEM() const {
  return state_->certificate;
}

void TestRelay::RefuseUpgrades(unsigned status) {
  const std::lock_guard lock(state_->mu);
  state_->refuse_status = status;
}

void TestRelay::SetUpgradeDelay(std::chrono::milliseconds delay) {
  const std::lock_guard lock(state_->mu);
  state_->upgrade_delay = delay;
}

void TestRelay::SetSessionMode(SessionMode mode) {
  const std::lock_guard lock(state_->mu);
  state_->mode = mode;
}

void TestRelay::SetEchoLatencyPings(bool echo) {
  const std::lock_guard lock(state_->mu);
  state_->echo = echo;
}

std::vector<UpgradeRequest> TestRelay::Upgrades() const {
  const std::lock_guard lock(state_->mu);
  return state_->upgrades;
}

std::vector<common::Bytes> TestRelay::Frames() const {
  const std::lock_guard lock(state_->mu);
  return state_->frames;
}

std::size_t TestRelay::FrameCount() const {
  const std::lock_guard lock(state_->mu);
  return state_->frames.size();
}

std::size_t TestRelay::PingsReceived() const {
  const std::lock_guard lock(state_->mu);
  return state_->pings;
}

std::vector<std::uint16_t> TestRelay::CloseCodes() const {
  const std::lock_guard lock(state_->mu);
  return state_->close_codes;
}

std::size_t TestRelay::OpenSessions() const {
  std::size_t open = 0;
  // Counted on the I/O thread, because sessions are only touched there.
  state_->ForEachSession([&](SessionBase& s) { open += s.Open() ? 1 : 0; });
  return open;
}

// Polls every 5 ms. After the deadline pred is tried one last time, so a condition that became
// true during the last sleep still counts.
bool TestRelay::WaitFor(const std::function<bool()>& pred, std::chrono::nanoseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void TestRelay::Send(common::Bytes message) {
  state_->ForEachSession([&](SessionBase& s) {
    // The message is copied for each session, since each queue owns its data.
    if (s.Open()) s.Send(message, false);
  });
}

void TestRelay::SendText(std::string message) {
  state_->ForEachSession([&](SessionBase& s) {
    if (s.Open()) s.Send(common::Bytes(message.begin(), message.end()), true);
  });
}

void TestRelay::Ping() {
  state_->ForEachSession([](SessionBase& s) {
    if (s.Open()) s.Ping();
  });
}

void TestRelay::Close(std::uint16_t code) {
  state_->ForEachSession([code](SessionBase& s) {
    if (s.Open()) s.Close(code);
  });
}

void TestRelay::DropConnections() {
  // Drops every session, open or not, then releases the held ones; the acceptor stays open, so
  // clients can connect again.
  state_->ForEachSession([](SessionBase& s) { s.Drop(); });
  state_->RunOnIo([&] { state_->held.clear(); });
}

void TestRelay::Kill() {
  // Closing the acceptor before the drop keeps new connections from arriving in between.
  state_->RunOnIo([&] {
    error_code ignored;
    state_->acceptor.close(ignored);
  });
  DropConnections();
}

void TestRelay::Restart() {
  // Rebinds the port from the first Listen and accepts again; settings and records are kept.
  state_->RunOnIo([&] { state_->Listen(); });
}

}  // namespace test_support
