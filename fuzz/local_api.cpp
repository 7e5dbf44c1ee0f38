// Raw request bytes into the local API as a connection delivers them: Beast's parser with the
// server's limits, then the refusal or the routes' answer.

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string_view>

#include "controller/local_api/api_http.h"
#include "controller/local_api/api_routes.h"
#include "fuzz_support.h"
#include "http_bytes.h"

namespace {

namespace http = boost::beast::http;

const controller::APIRoutes& Routes() {
  // No controller behind the routes: a forwarded PIN is dropped on the task pool.
  static const controller::APIRoutes routes{8589,
                                            "api-server",
                                            {},
                                            std::make_shared<const std::atomic<bool>>(true),
                                            std::make_shared<std::atomic<bool>>(false)};
  return routes;
}

// The requests come from a socket of this user, as a second copy of the program would send
// them, so that the PIN route is reached.
controller::APIRequest FromOwnSocket(controller::APIRequest request) {
  static boost::asio::io_context io;
  static const boost::asio::ip::tcp::acceptor own(io, {boost::asio::ip::address_v4::loopback(), 0});
  request.PeerAddress = "127.0.0.1";
  request.PeerPort = own.local_endpoint().port();
  return request;
}

void Check(const controller::APIResponse& answer) {
  static const std::set<int> known = {200, 400, 403, 404, 405, 413, 429, 431};
  fuzz::Require(known.contains(answer.Status));
  fuzz::Require(!answer.ContentType.empty());
  fuzz::Require((answer.Status == 405) == !answer.Allow.empty());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::request_parser<http::string_body> parser;
  parser.body_limit(controller::APIServerLimits{}.MaxBodyBytes);
  const auto ec =
      fuzz::ParseRequest(std::string_view(reinterpret_cast<const char*>(data), size), parser);
  if (ec) {
    if (const auto refusal = controller::ReadFailureAnswer(ec)) Check(*refusal);
    return 0;
  }
  Check(Routes().Handle(FromOwnSocket(controller::ToAPIRequest(parser.get()))));
  return 0;
}
