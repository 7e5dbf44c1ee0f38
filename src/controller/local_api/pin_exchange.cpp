#include "controller/local_api/pin_exchange.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

#include "common/io_runtime.h"
#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/local_api/http_client.h"
#include "controller/local_api/pin_messages.h"

namespace controller {
namespace {

// Gives an empty view for all-whitespace input; otherwise the part between the first and last
// non-space characters.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// One endpoint's attempt: the token, or the error remembered for it.
common::Result<std::string> TryEndpoint(const std::string& endpoint, const std::string& body,
                                        const TokenExchangeOptions& options) {
  auto url = ParseHTTPURL(endpoint);
  if (!url) return common::Fail(common::Wrapf(url.error(), "new http request to {}", endpoint));

  // No peer check here: token servers are remote.
  auto answer = PostJSON(*url, body, HTTPPostOptions{options.Timeout, options.ExtraCAPEM, {}});
  if (!answer) {
    const HTTPFailure& failure = answer.error();
    // The stage picks the wording: kReadBody means the server answered and its body could not be
    // read.
    if (failure.Stage == HTTPFailureStage::kReadBody) {
      return common::Fail(common::Wrapf(failure.Err, "read response body from {}", endpoint));
    }
    return common::Fail(common::Wrapf(failure.Err, "failed to send HTTP request to {}", endpoint));
  }

  if (answer->Status != 200) {
    // A non-200 answer's trimmed body becomes the error text when there is one, so the server's
    // own explanation reaches the user; only an empty body falls back to the status code.
    const std::string_view text = TrimSpace(answer->Body);
    if (text.empty()) {
      return common::Fail(
          common::Wrapf(ErrInvalidResponse, "server returned status {}", answer->Status));
    }
    return common::Fail(common::Wrap(ErrInvalidResponse, text));
  }

  auto token = DecodeTokenResponse(answer->Body);
  if (!token) {
    return common::Fail(common::Wrapf(token.error(), "parse response JSON from {}", endpoint));
  }
  // A well-formed answer with an empty token counts as a failure, and the next endpoint is tried.
  if (token->empty()) {
    return common::Fail(common::Wrapf(ErrInvalid, "received empty token from server {}", endpoint));
  }
  return token;
}

}  // namespace

common::Result<std::string> ExchangePinForToken(const std::vector<std::string>& endpoints,
                                                const std::string& pin,
                                                const TokenExchangeOptions& options) {
  const std::string body = EncodeTokenRequest(pin);
  // Only the last endpoint's error is kept; earlier ones are dropped.
  std::optional<common::Error> last;
  for (const auto& endpoint : endpoints) {
    Log().Debug().Msgf("Trying to get token from server: {}", endpoint);
    auto token = TryEndpoint(endpoint, body, options);
    if (token) {
      Log().Debug().Str("endpoint", endpoint).Msg("Successfully retrieved token from server");
      return token;
    }
    last = token.error();
  }
  // An empty endpoint list leaves no error to report, so one naming that case is built.
  if (!last) last = common::Wrap(ErrInvalid, "no token server endpoints configured");
  return common::Fail(common::Wrap(*last, "all token server endpoints failed"));
}

common::Status ForwardPIN(const std::string& pin, int port, std::chrono::nanoseconds timeout) {
  HTTPURL url;
  url.Host = "127.0.0.1";
  url.Port = std::to_string(port);
  url.Target = "/api/pin";
  // A direct connection to loopback with no extra certificates; CheckPeer is filled in below.
  HTTPPostOptions options{timeout, {}, {}};
  // Whoever took the port first gets the PIN: on a shared machine that may be another user. The
  // connection itself is checked, so a listener that came after a look-up gets nothing either.
  // Written by the check on the pool, which may outlive a call that timed out.
  struct Refusal {
    std::mutex mu;
    std::optional<common::Error> error;
  };
  // Shared with the check, which may still run on the pool after PostJSON has given up on a
  // timeout.
  auto refusal = std::make_shared<Refusal>();
  options.CheckPeer = [port, refusal](const platform::SocketAddress& local,
                                      const platform::SocketAddress& peer) -> common::Status {
    // Only an owner of kind kCurrentUser passes; any other ownership kind refuses.
    const auto owner = platform::StreamPeerOwner(local, peer);
    if (owner.Kind == platform::Ownership::kCurrentUser) return {};
    const common::Error refused = common::Errorf(
        "the program on 127.0.0.1:{} belongs to another user ({}); the PIN is not handed to it",
        port, platform::Describe(owner));
    std::lock_guard lock(refusal->mu);
    refusal->error = refused;
    return common::Fail(refused);
  };
  auto answer = PostJSON(url, EncodePinRequest(pin), options);
  // A recorded refusal replaces the generic send error, so the caller learns why the PIN was
  // withheld rather than where the call stopped.
  if (!answer) {
    std::lock_guard lock(refusal->mu);
    if (refusal->error) return common::Fail(*refusal->error);
  }
  if (!answer) return common::Fail(common::Wrap(answer.error().Err, "send PIN request"));
  if (answer->Status != 200) {
    return common::Fail(
        common::Wrapf(ErrInvalidResponse, "PIN forwarding - status code: {}", answer->Status));
  }
  return common::Ok();
}

bool IsPortInUse(int port, std::chrono::nanoseconds timeout) {
  namespace net = boost::asio;
  // Out-of-range ports are reported free without a probe.
  if (port < 1 || port > 65535) return false;
  auto stream = std::make_shared<boost::beast::tcp_stream>(
      net::make_strand(common::IoRuntime::Shared().Context()));
  auto connected = std::make_shared<std::promise<bool>>();
  auto result = connected->get_future();
  const net::ip::tcp::endpoint target(net::ip::address_v4::loopback(),
                                      static_cast<unsigned short>(port));
  // A connect not finished by the limit fails with a timeout, which counts as free.
  stream->expires_after(timeout);
  // Any connect error, refusal or timeout alike, gives false; the socket is closed at once since
  // only the accept matters.
  stream->async_connect(target, [stream, connected](boost::system::error_code ec) {
    const bool accepted = !ec;
    stream->socket().close(ec);
    connected->set_value(accepted);
  });
  // Blocks until the connect handler has run on the shared runtime.
  return result.get();
}

}  // namespace controller
