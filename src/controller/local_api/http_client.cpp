/*
 * Sends one JSON POST over plain TCP or TLS, directly or through the tunnel that
 * common::AsyncProxyTunnel opens, and blocks the caller until an answer or a failure arrives.
 * PostJSON picks the proxy and, for https, builds a fresh TLS context; Run then creates a PostCall
 * on a new strand of the shared runtime, posts its start there and waits on the call's future.
 * PostCall chains its asynchronous steps through bound handlers that each hold a shared_ptr to it,
 * so the call lives as long as some step is pending. Every path ends in Finish, which sets the
 * promise once and closes the socket.
 */
#include "controller/local_api/http_client.h"

#include <openssl/ssl.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <future>
#include <memory>
#include <type_traits>
#include <utility>

#include "common/io_runtime.h"
#include "common/proxy.h"
#include "common/time_text.h"

namespace controller {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Strand = net::strand<net::io_context::executor_type>;
using Outcome = std::expected<HTTPAnswer, HTTPFailure>;
using PlainStream = beast::tcp_stream;
using TLSStream = beast::ssl_stream<beast::tcp_stream>;

// A token answer is a few hundred bytes; anything near this is not a token server.
constexpr std::uint64_t kMaxAnswerBytes = 1 << 20;
// The call reports its own time-out at the deadline; the waiting caller gives it this much
// longer before giving up on it (a host name lookup cannot be interrupted).
constexpr auto kWaitGrace = std::chrono::milliseconds(200);

// OpenSSL frees each thread's state when the thread ends, unless its exit-time clean-up has
// already run. Initialising it before main registers that clean-up ahead of the shared
// runtime's, so it runs after the runtime's threads have ended.
[[maybe_unused]] const bool kOpenSSLReady = OPENSSL_init_ssl(0, nullptr) == 1;

// Names the configured timeout of the whole request, not the time the failing step itself took.
common::Error TimedOut(std::string_view step, std::chrono::nanoseconds timeout) {
  return common::Errorf("{}: request timed out after {}", step, common::FormatDuration(timeout));
}

// One request, resolve -> connect -> (TLS handshake) -> write -> read header -> read body,
// each step on the call's strand and every outcome reported once through the promise.
template <class Stream>
class PostCall : public std::enable_shared_from_this<PostCall<Stream>> {
 public:
  // The deadline is taken once here, so every later step shares what is left of options.Timeout
  // rather than getting a fresh limit; resolver and stream sit on the same strand, so all handlers
  // run one at a time.
  PostCall(Strand strand, std::shared_ptr<ssl::context> tls, const HTTPURL& url, std::string body,
           const HTTPPostOptions& options, std::optional<common::Proxy> proxy)
      : proxy_(std::move(proxy)),
        checkPeer_(options.CheckPeer),
        tls_(std::move(tls)),
        resolver_(strand),
        stream_(MakeStream(strand, tls_.get())),
        url_(url),
        timeout_(options.Timeout),
        deadline_(std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout_)) {
    request_.method(http::verb::post);
    request_.target(url.Target);
    request_.version(11);
    request_.set(http::field::host, url.HostHeader());
    request_.set(http::field::content_type, "application/json");
    // Sends Connection: close; Finish closes the socket anyway, so a connection is never reused.
    request_.keep_alive(false);
    request_.body() = std::move(body);
    // Sets Content-Length from the body, so it must stay after the body is moved in.
    request_.prepare_payload();
    // An answer whose body exceeds this fails with a body-limit error instead of being read into
    // memory.
    parser_.body_limit(kMaxAnswerBytes);
  }

  // When the last handler drops its reference before Finish ran, the waiting caller still gets an
  // outcome, "request abandoned"; after Finish, done_ makes this a no-op.
  ~PostCall() { Fail(HTTPFailure{HTTPFailureStage::kSend, common::Error("request abandoned")}); }

  std::future<Outcome> Result() { return promise_.get_future(); }
  std::chrono::steady_clock::time_point Deadline() const { return deadline_; }

  // Started by Run on the strand. With a proxy the name looked up is the proxy's, since the socket
  // connects to the proxy and the tunnel reaches the server.
  void Run() {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      if (auto err = PrepareTLS()) return Fail(HTTPFailure{HTTPFailureStage::kSend, *err});
    }
    resolver_.async_resolve(
        proxy_ ? proxy_->Host : url_.Host, proxy_ ? proxy_->Port : url_.Port,
        beast::bind_front_handler(&PostCall::OnResolve, this->shared_from_this()));
  }

 private:
  // Only TLS streams take the context; for plain streams tls may be null and is not touched.
  static Stream MakeStream(const Strand& strand, ssl::context* tls) {
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      return Stream(strand, *tls);
    } else {
      return Stream(strand);
    }
  }

  // Fails only when the server name cannot be set; the host name check is installed for literals
  // and names alike.
  std::optional<common::Error> PrepareTLS() {
    boost::system::error_code ec;
    net::ip::make_address(url_.Host, ec);
    // make_address succeeding means url_.Host is an IPv4 or IPv6 literal.
    const bool literal = !ec;
    // Server Name Indication carries names only, never address literals.
    if (!literal &&
        SSL_ctrl(stream_.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char*>(url_.Host.c_str())) != 1) {
      return common::Error("TLS: cannot set the server name");
    }
    stream_.set_verify_callback(ssl::host_name_verification(url_.Host));
    return std::nullopt;
  }

  void OnResolve(beast::error_code ec, const tcp::resolver::results_type& results) {
    if (ec) return Fail("resolve", ec);
    // One absolute expiry on the TCP layer covers connect, the tunnel, the handshake, the write
    // and both reads; a step still pending at the deadline ends with beast::error::timeout. The
    // lookup before this is outside it, which is why the caller waits kWaitGrace beyond the
    // deadline.
    Lowest().expires_at(deadline_);
    Lowest().async_connect(
        results, beast::bind_front_handler(&PostCall::OnConnect, this->shared_from_this()));
  }

  void OnConnect(beast::error_code ec, const tcp::endpoint&) {
    // With a proxy the connect error names the proxy, so the message says which hop failed.
    if (ec && proxy_) return Fail(fmt::format("proxy {}: connect", proxy_->Display), ec);
    if (ec) return Fail("connect", ec);
    // The peer check runs only on direct connections; through a proxy the peer would be the proxy.
    if (!proxy_) return checkPeer_ ? CheckPeer() : OnTransport();
    // Plain requests go through the tunnel too: one way through the proxy for both schemes.
    common::AsyncProxyTunnel(
        Lowest(), *proxy_, url_.Host, url_.Port,
        [self = this->shared_from_this()](std::optional<common::Error> refused) {
          // A tunnel refusal counts as kSend: nothing has reached the server yet.
          if (refused) {
            return self->Fail(HTTPFailure{HTTPFailureStage::kSend, std::move(*refused)});
          }
          self->OnTransport();
        });
  }

  // The kernel query behind the check blocks, so it runs on the pool, not on the I/O thread.
  void CheckPeer() {
    // Both endpoints are read here on the strand while the socket is open; the pool task gets them
    // by value.
    beast::error_code localError;
    beast::error_code peerError;
    const auto local = Lowest().socket().local_endpoint(localError);
    const auto peer = Lowest().socket().remote_endpoint(peerError);
    if (localError || peerError) return Fail("connect", localError ? localError : peerError);
    common::IoRuntime::Shared().Post([self = this->shared_from_this(), local, peer] {
      auto verdict =
          self->checkPeer_({local.address(), local.port()}, {peer.address(), peer.port()});
      // The verdict comes back through the stream's executor, which is the call's strand, so
      // OnTransport or Fail run serialised with the other handlers; if the call already finished,
      // done_ drops any later outcome.
      net::post(self->Lowest().get_executor(), [self, verdict = std::move(verdict)] {
        if (!verdict) return self->Fail(HTTPFailure{HTTPFailureStage::kSend, verdict.error()});
        self->OnTransport();
      });
    });
  }

  // Connected to the server itself or through the proxy's tunnel.
  void OnTransport() {
    // The TLS handshake runs over the direct socket or inside the proxy's tunnel; plain streams go
    // straight to writing.
    if constexpr (std::is_same_v<Stream, TLSStream>) {
      stream_.async_handshake(
          ssl::stream_base::client,
          beast::bind_front_handler(&PostCall::OnHandshake, this->shared_from_this()));
    } else {
      Write();
    }
  }

  void OnHandshake(beast::error_code ec) {
    if (ec) return Fail("TLS handshake", ec);
    Write();
  }

  void Write() {
    http::async_write(stream_, request_,
                      beast::bind_front_handler(&PostCall::OnWrite, this->shared_from_this()));
  }

  // Header and body are read as two steps with the same parser and buffer, so a failure before the
  // status line and headers arrive is kSend and one after is kReadBody.
  void OnWrite(beast::error_code ec, std::size_t) {
    if (ec) return Fail("write request", ec);
    http::async_read_header(
        stream_, buffer_, parser_,
        beast::bind_front_handler(&PostCall::OnHeader, this->shared_from_this()));
  }

  void OnHeader(beast::error_code ec, std::size_t) {
    if (ec) return Fail("read response", ec);
    http::async_read(stream_, buffer_, parser_,
                     beast::bind_front_handler(&PostCall::OnBody, this->shared_from_this()));
  }

  void OnBody(beast::error_code ec, std::size_t) {
    if (ec) return Fail("read body", ec, HTTPFailureStage::kReadBody);
    auto& answer = parser_.get();
    Finish(HTTPAnswer{static_cast<int>(answer.result_int()), std::move(answer.body())});
  }

  void Fail(std::string_view step, beast::error_code ec,
            HTTPFailureStage stage = HTTPFailureStage::kSend) {
    // Deadline expiry arrives as beast::error::timeout and becomes the TimedOut message; any other
    // error keeps its own text after the step name.
    Fail(HTTPFailure{stage, ec == beast::error::timeout
                                ? TimedOut(step, timeout_)
                                : common::Errorf("{}: {}", step, ec.message())});
  }

  void Fail(HTTPFailure failure) { Finish(std::unexpected(std::move(failure))); }

  // done_ keeps the promise from being set twice, since a late handler, the peer-check reply or
  // the destructor can all come after the first outcome. Closing the socket cancels whatever
  // operation is pending, whose handler then finds done_ set.
  void Finish(Outcome outcome) {
    if (done_) return;
    done_ = true;
    promise_.set_value(std::move(outcome));
    beast::error_code ignored;
    Lowest().socket().close(ignored);
  }

  // The TCP layer under either stream type, where expiry, connect and close apply.
  beast::tcp_stream& Lowest() { return beast::get_lowest_layer(stream_); }

  std::optional<common::Proxy> proxy_;
  std::function<common::Status(const platform::SocketAddress&, const platform::SocketAddress&)>
      checkPeer_;
  // Declared before stream_, so it is already set when the stream is built from tls_.get() and is
  // destroyed after the stream; null for plain calls.
  std::shared_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  Stream stream_;
  HTTPURL url_;
  std::chrono::nanoseconds timeout_;
  std::chrono::steady_clock::time_point deadline_;
  // Members rather than locals because the asynchronous write and reads use them after the
  // starting call has returned.
  http::request<http::string_body> request_;
  http::response_parser<http::string_body> parser_;
  beast::flat_buffer buffer_;
  std::promise<Outcome> promise_;
  // Touched only on the strand or in the destructor.
  bool done_ = false;
};

// A fresh context per request: system roots plus any ExtraCAPEM, with peer verification on.
// Failing to load either set of certificates fails the request before any connection.
common::Result<std::shared_ptr<ssl::context>> NewTLSContext(const HTTPPostOptions& options) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  tls->set_default_verify_paths(ec);
  if (ec) return common::Fail(common::Errorf("TLS: load system certificates: {}", ec.message()));
  if (!options.ExtraCAPEM.empty()) {
    tls->add_certificate_authority(net::buffer(options.ExtraCAPEM), ec);
    if (ec) return common::Fail(common::Errorf("TLS: load extra certificates: {}", ec.message()));
  }
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

template <class Stream>
Outcome Run(std::shared_ptr<ssl::context> tls, const HTTPURL& url, std::string body,
            const HTTPPostOptions& options, std::optional<common::Proxy> proxy) {
  auto strand = net::make_strand(common::IoRuntime::Shared().Context());
  auto call = std::make_shared<PostCall<Stream>>(strand, std::move(tls), url, std::move(body),
                                                 options, std::move(proxy));
  auto result = call->Result();
  const auto deadline = call->Deadline();
  // Run is posted rather than called, so the first step runs on the call's strand like all later
  // ones.
  net::post(strand, [call = std::move(call)] { call->Run(); });
  // The call reports its own timeout at the deadline; past deadline plus kWaitGrace the caller
  // gives up. The call object then lives on in its pending handlers, and what it reports later
  // goes to a future nobody reads.
  if (result.wait_until(deadline + kWaitGrace) != std::future_status::ready) {
    return std::unexpected(HTTPFailure{
        HTTPFailureStage::kSend,
        common::Errorf("request timed out after {}", common::FormatDuration(options.Timeout))});
  }
  return result.get();
}

}  // namespace

std::expected<HTTPAnswer, HTTPFailure> PostJSON(const HTTPURL& url, std::string body,
                                                const HTTPPostOptions& options) {
  // A failed proxy lookup fails the request; a successful one may hold no proxy, and then the call
  // connects directly.
  auto proxy = common::ProxyFor(url.TLS ? "https" : "http", url.Host);
  if (!proxy) return std::unexpected(HTTPFailure{HTTPFailureStage::kSend, proxy.error()});
  if (!url.TLS) {
    // Plain http builds no TLS context.
    return Run<PlainStream>(nullptr, url, std::move(body), options, *std::move(proxy));
  }
  auto tls = NewTLSContext(options);
  if (!tls) return std::unexpected(HTTPFailure{HTTPFailureStage::kSend, tls.error()});
  return Run<TLSStream>(std::move(*tls), url, std::move(body), options, *std::move(proxy));
}

}  // namespace controller
