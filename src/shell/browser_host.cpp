#include "shell/browser_host.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/accept_backoff.h"
#include "common/io_runtime.h"
#include "shell/bridge_key.h"
#include "shell/browser_routes.h"

namespace shell {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

constexpr auto kIdleTimeout = std::chrono::seconds(30);
// A page's wait for program events ends empty after this, well inside browsers' own limits.
constexpr auto kEventsWait = std::chrono::seconds(25);
// The events a page that fell behind can still fetch; it needs only the latest state anyway.
constexpr std::size_t kKeptEvents = 64;
constexpr auto kStopWait = std::chrono::seconds(10);

}  // namespace

class BrowserSession;

struct BrowserHost::Core : std::enable_shared_from_this<BrowserHost::Core> {
  std::span<const Asset> assets;
  std::shared_ptr<Bridge> bridge;
  std::shared_ptr<EventBus> events;
  std::string key = NewBridgeKey();
  int port = 0;
  std::string expected_host;
  std::optional<tcp::acceptor> acceptor;
  // The acceptor's strand's own.
  std::optional<net::steady_timer> retry;
  common::AcceptBackoff backoff;

  std::mutex mu;
  std::condition_variable idle;
  bool stopped = false;
  std::map<const BrowserSession*, std::weak_ptr<BrowserSession>> sessions;
  std::deque<std::pair<std::string, nlohmann::json>> pending_events;
  bool delivering_events = false;
  // Program events for the page, oldest first, and the sessions waiting for the next one.
  std::deque<nlohmann::json> page_events;
  std::uint64_t last_page_event = 0;
  std::vector<std::weak_ptr<BrowserSession>> waiting;
  // Bound-method calls running on the control pool. Stop waits for every one, however long: the
  // program's objects they use are freed once it returns.
  int calls_running = 0;

  void Accept();
  void OnAccept(const beast::error_code& ec, tcp::socket socket);
  void QueueEvent(std::string name, nlohmann::json data);
  void DeliverEvents();
  void Forget(const BrowserSession* session);
  void Publish(const std::string& name, const nlohmann::json& data);
  // The events after `after` ({"seq", "name", "data"} each); last is the newest seq. Under mu.
  nlohmann::json EventsAfterLocked(std::uint64_t after) const;
};

// One HTTP connection, on its own strand; one request at a time, the next read starts after
// the reply is written.
class BrowserSession : public std::enable_shared_from_this<BrowserSession> {
 public:
  BrowserSession(tcp::socket socket, std::shared_ptr<BrowserHost::Core> core)
      : stream_(std::move(socket)), core_(std::move(core)) {}
  ~BrowserSession() { core_->Forget(this); }

  void Run() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Read(); });
  }

  void Close() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      self->waiting_ = false;
      self->timer_.cancel();
      beast::error_code ignored;
      self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->stream_.close();
    });
  }

 private:
  void Read() {
    parser_.emplace();
    parser_->body_limit(kMaxBrowserBodyBytes);
    stream_.expires_after(kIdleTimeout);
    http::async_read(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnRead(ec); });
  }

  void OnRead(const beast::error_code& ec) {
    if (ec == http::error::body_limit) return Send(TooLargeReply());
    if (ec) return Shutdown();
    Handle(parser_->release());
  }

  void Handle(BrowserRequest req) {
    const BrowserSite site{core_->assets, core_->expected_host, core_->key};
    BrowserAnswer answer = AnswerRequest(site, req);
    if (answer.event)
      core_->QueueEvent(std::move(answer.event->name), std::move(answer.event->data));
    if (answer.call) return RunCall(std::move(req), std::move(*answer.call));
    if (answer.wait) return WaitForEvents(std::move(req), *answer.wait);
    Send(std::move(*answer.reply));
  }

  // Answers at once when there is something newer than the page has (or the page has no
  // position, or one from before a restart); otherwise when the next event comes or the wait
  // ends, without holding a thread.
  void WaitForEvents(BrowserRequest req, const EventsWait& wait) {
    nlohmann::json events;
    std::uint64_t last = 0;
    {
      std::lock_guard guard(core_->mu);
      if (core_->stopped) return Shutdown();
      last = core_->last_page_event;
      if (!wait.after || *wait.after > last) {
        events = nlohmann::json::array();
      } else if (*wait.after < last) {
        events = core_->EventsAfterLocked(*wait.after);
      } else {
        std::erase_if(core_->waiting, [this](const std::weak_ptr<BrowserSession>& w) {
          const auto other = w.lock();
          return !other || other.get() == this;
        });
        core_->waiting.push_back(weak_from_this());
        waiting_ = true;
        after_ = *wait.after;
        waiting_req_ = std::move(req);
      }
    }
    if (!waiting_) return Send(EventsReply(req, events, last));
    timer_.expires_after(kEventsWait);
    timer_.async_wait([self = shared_from_this()](const beast::error_code& ec) {
      if (!ec) self->AnswerWait();
    });
  }

 public:
  // A new event: a waiting page gets it now.
  void Wake() {
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->AnswerWait(); });
  }

 private:
  void AnswerWait() {
    if (!waiting_) return;
    waiting_ = false;
    timer_.cancel();
    nlohmann::json events;
    std::uint64_t last = 0;
    {
      std::lock_guard guard(core_->mu);
      last = core_->last_page_event;
      events = core_->EventsAfterLocked(after_);
    }
    Send(EventsReply(waiting_req_, events, last));
  }

  void RunCall(BrowserRequest req, BridgeCall call) {
    {
      std::lock_guard guard(core_->mu);
      if (core_->stopped) return Shutdown();
      ++core_->calls_running;
    }
    // Handlers may block (a token request waits on the network), so they run on the control pool
    // and only the reply comes back to this connection's strand.
    common::IoRuntime::Shared().PostControl(
        [self = shared_from_this(), req = std::move(req), call = std::move(call)]() mutable {
          const CallCount counted(*self->core_);
          nlohmann::ordered_json reply =
              Bridge::Reply(self->core_->bridge->Call(call.method, call.args));
          net::post(self->stream_.get_executor(),
                    [self, req = std::move(req), reply = std::move(reply)] {
                      self->Send(CallReply(req, reply));
                    });
        });
  }

  void Send(http::message_generator message) {
    const bool keep_alive = message.keep_alive();
    stream_.expires_after(kIdleTimeout);
    beast::async_write(stream_, std::move(message),
                       [self = shared_from_this(), keep_alive](beast::error_code ec, std::size_t) {
                         if (ec) return;
                         if (!keep_alive) return self->Shutdown();
                         self->Read();
                       });
  }

  void Shutdown() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  beast::tcp_stream stream_;
  net::steady_timer timer_{stream_.get_executor()};
  // A page's wait for events, on this connection's strand.
  bool waiting_ = false;
  std::uint64_t after_ = 0;
  BrowserRequest waiting_req_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Ends the count of one running call, however the call ends.
  class CallCount {
   public:
    explicit CallCount(BrowserHost::Core& core) : core_(core) {}
    ~CallCount() {
      std::lock_guard guard(core_.mu);
      --core_.calls_running;
      core_.idle.notify_all();
    }
    CallCount(const CallCount&) = delete;
    CallCount& operator=(const CallCount&) = delete;

   private:
    BrowserHost::Core& core_;
  };

  std::shared_ptr<BrowserHost::Core> core_;
};

void BrowserHost::Core::Accept() {
  acceptor->async_accept(
      net::make_strand(common::IoRuntime::Shared().Context()),
      [self = shared_from_this()](const beast::error_code& ec, tcp::socket socket) {
        self->OnAccept(ec, std::move(socket));
      });
}

void BrowserHost::Core::OnAccept(const beast::error_code& ec, tcp::socket socket) {
  if (ec == net::error::operation_aborted || !acceptor->is_open()) return;
  if (ec) {
    retry->expires_after(backoff.Next());
    retry->async_wait([self = shared_from_this()](const beast::error_code& waited) {
      if (!waited && self->acceptor->is_open()) self->Accept();
    });
    return;
  }
  backoff.Reset();
  std::shared_ptr<BrowserSession> session;
  {
    std::lock_guard guard(mu);
    if (stopped) return;
    // Over the limit the socket closes as it goes out of scope.
    if (sessions.size() < kMaxConnections) {
      session = std::make_shared<BrowserSession>(std::move(socket), shared_from_this());
      sessions.emplace(session.get(), session);
    }
  }
  if (session) session->Run();
  Accept();
}

void BrowserHost::Core::QueueEvent(std::string name, nlohmann::json data) {
  {
    std::lock_guard guard(mu);
    pending_events.emplace_back(std::move(name), std::move(data));
    if (delivering_events) return;
    delivering_events = true;
  }
  common::IoRuntime::Shared().Post([self = shared_from_this()] { self->DeliverEvents(); });
}

void BrowserHost::Core::DeliverEvents() {
  for (;;) {
    std::pair<std::string, nlohmann::json> event;
    {
      std::lock_guard guard(mu);
      if (pending_events.empty()) {
        delivering_events = false;
        idle.notify_all();
        return;
      }
      event = std::move(pending_events.front());
      pending_events.pop_front();
    }
    events->Emit(event.first, event.second);
  }
}

void BrowserHost::Core::Publish(const std::string& name, const nlohmann::json& data) {
  std::vector<std::weak_ptr<BrowserSession>> woken;
  {
    std::lock_guard guard(mu);
    if (stopped) return;
    page_events.push_back({{"seq", ++last_page_event}, {"name", name}, {"data", data}});
    if (page_events.size() > kKeptEvents) page_events.pop_front();
    woken.swap(waiting);
  }
  for (const auto& weak : woken) {
    if (auto session = weak.lock()) session->Wake();
  }
}

nlohmann::json BrowserHost::Core::EventsAfterLocked(std::uint64_t after) const {
  nlohmann::json newer = nlohmann::json::array();
  for (const auto& event : page_events) {
    if (event["seq"].get<std::uint64_t>() > after) newer.push_back(event);
  }
  return newer;
}

void BrowserHost::Core::Forget(const BrowserSession* session) {
  std::lock_guard guard(mu);
  sessions.erase(session);
  idle.notify_all();
}

BrowserHost::BrowserHost(std::span<const Asset> assets, std::shared_ptr<Bridge> bridge,
                         std::shared_ptr<EventBus> events)
    : core_(std::make_shared<Core>()) {
  core_->assets = assets;
  core_->bridge = std::move(bridge);
  core_->events = std::move(events);
}

BrowserHost::~BrowserHost() {
  Stop();
}

common::Status BrowserHost::Start(int port) {
  if (port < 0 || port > 65535) return common::Fail(common::Errorf("invalid port {}", port));
  auto& io = common::IoRuntime::Shared().Context();
  core_->acceptor.emplace(net::make_strand(io));
  core_->retry.emplace(core_->acceptor->get_executor());
  const tcp::endpoint endpoint(net::ip::address_v4::loopback(), static_cast<unsigned short>(port));
  beast::error_code ec;
  tcp::acceptor& acceptor = *core_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    core_->acceptor.reset();
    return common::Fail(common::Errorf("cannot listen on 127.0.0.1:{}: {}", port, ec.message()));
  }
  core_->port = acceptor.local_endpoint().port();
  core_->expected_host = fmt::format("127.0.0.1:{}", core_->port);
  core_->Accept();
  return common::Ok();
}

void BrowserHost::Stop() {
  std::vector<std::shared_ptr<BrowserSession>> open;
  {
    std::lock_guard guard(core_->mu);
    if (core_->stopped || !core_->acceptor) return;
    core_->stopped = true;
    for (const auto& [key, weak] : core_->sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  net::post(core_->acceptor->get_executor(), [core = core_] {
    beast::error_code ignored;
    core->acceptor->close(ignored);
    core->retry->cancel();
  });
  for (const auto& session : open) session->Close();
  open.clear();
  std::unique_lock lock(core_->mu);
  // A running call keeps its session open: it is waited for in full, however long it takes,
  // since what it uses is freed once Stop returns; open sessions and events get kStopWait.
  const auto quiet = [this] { return !core_->delivering_events && core_->calls_running == 0; };
  core_->idle.wait_for(lock, kStopWait, [&] {
    return (core_->sessions.empty() || core_->calls_running > 0) && !core_->delivering_events;
  });
  core_->idle.wait(lock, quiet);
  core_->idle.wait_for(lock, kStopWait, [&] { return core_->sessions.empty() && quiet(); });
}

std::function<void(const std::string&, const nlohmann::json&)> BrowserHost::Emitter() const {
  return [weak = std::weak_ptr<Core>(core_)](const std::string& name, const nlohmann::json& data) {
    if (auto core = weak.lock()) core->Publish(name, data);
  };
}

int BrowserHost::Port() const {
  return core_->port;
}

const std::string& BrowserHost::Key() const {
  return core_->key;
}

std::string BrowserHost::StartURL() const {
  return fmt::format("http://127.0.0.1:{}/?key={}", core_->port, core_->key);
}

}  // namespace shell
