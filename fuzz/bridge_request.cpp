// Raw request bytes into the browser host as a connection delivers them: Beast's parser with the
// host's limit, the Host and key checks, the embedded files and the bridge's JSON, and the reply
// written out and read back.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "http_bytes.h"
#include "shell/bridge.h"
#include "shell/browser_routes.h"

namespace {

namespace http = boost::beast::http;

// Known to the fuzzer through the dictionary, so that bridge requests get past the key check.
constexpr std::string_view kKey = "00112233445566778899aabbccddeeff";
constexpr std::string_view kHost = "127.0.0.1:34567";

shell::Bridge& TheBridge() {
  static const shell::MethodRegistry methods = [] {
    shell::MethodRegistry registry;
    registry.Register("App.Echo", [](const nlohmann::json& args) -> common::Result<nlohmann::json> {
      return args;
    });
    return registry;
  }();
  // An opener that does not exist: a URL that passes the checks fails to start, nothing opens.
  static shell::Bridge bridge(methods, "/nonexistent/tovra-fuzz-opener");
  return bridge;
}

// The reply as a browser reads it: one whole, well-formed response.
void CheckReply(http::message_generator& reply) {
  std::string wire;
  boost::beast::error_code ec;
  while (!reply.is_done()) {
    const auto buffers = reply.prepare(ec);
    fuzz::Require(!ec);
    for (const auto buffer : buffers) {
      wire.append(static_cast<const char*>(buffer.data()), buffer.size());
    }
    reply.consume(boost::asio::buffer_size(buffers));
  }
  http::response_parser<http::string_body> parser;
  parser.eager(true);
  parser.put(boost::asio::buffer(wire), ec);
  fuzz::Require(!ec && parser.is_done());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(shell::kMaxBrowserBodyBytes);
  const auto ec =
      fuzz::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size), parser);
  if (ec == http::error::body_limit) {
    auto reply = shell::TooLargeReply();
    CheckReply(reply);
    return 0;
  }
  if (ec) return 0;
  const shell::BrowserRequest& req = parser.get();
  const shell::BrowserSite site{shell::EmbeddedAssets(), kHost, kKey};
  shell::BrowserAnswer answer = shell::AnswerRequest(site, req);
  fuzz::Require(answer.reply.has_value() != answer.call.has_value());
  fuzz::Require(!answer.event || answer.reply);
  if (answer.call) {
    auto reply = shell::CallReply(
        req, shell::Bridge::Reply(TheBridge().Call(answer.call->method, answer.call->args)));
    CheckReply(reply);
    return 0;
  }
  CheckReply(*answer.reply);
  return 0;
}
