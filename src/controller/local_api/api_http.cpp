/*
 * Turns a request that Beast has read into the plain APIRequest the routes use, and maps Beast
 * read errors to the answers a client should get, if any.
 */
#include "controller/local_api/api_http.h"

#include <string>
#include <string_view>

namespace controller {
namespace {

namespace http = boost::beast::http;

APIResponse PlainError(int status, std::string text) {
  return APIResponse{status, "text/plain; charset=utf-8", std::move(text) + "\n", {}, {}};
}

bool IsHTTPParseError(const boost::beast::error_code& ec) {
  // Any error in Beast's HTTP error category counts, matched by the category's address. The caller
  // separates limit errors and stream endings from real syntax errors.
  return &ec.category() == &http::make_error_code(http::error::bad_method).category();
}

}  // namespace

APIRequest ToAPIRequest(APIHTTPRequest& request) {
  APIRequest in;
  in.Method = std::string(request.method_string());
  const std::string_view target = request.target();
  // The query is dropped: "/api/status?x=1" becomes "/api/status".
  in.Path = std::string(target.substr(0, target.find('?')));
  // A request with two Host headers counts as having none, so the host check refuses it.
  in.HasHost = request.count(http::field::host) == 1;
  if (in.HasHost) in.Host = std::string(request[http::field::host]);
  in.HasOrigin = request.count(http::field::origin) > 0;
  // A missing Content-Type reads as empty, which IsJSON rejects.
  in.ContentType = std::string(request[http::field::content_type]);
  in.Body = std::move(request.body());
  return in;
}

std::optional<APIResponse> ReadFailureAnswer(const boost::beast::error_code& ec) {
  // The limit errors are tested first because they belong to the same category that the syntax
  // test below matches.
  if (ec == http::error::body_limit) return PlainError(413, "Request body too large");
  if (ec == http::error::header_limit) return PlainError(431, "Request Header Fields Too Large");
  // end_of_stream and partial_message mean the client closed the connection with nothing or only
  // part of a request sent, so no answer is written.
  if (ec && IsHTTPParseError(ec) && ec != http::error::end_of_stream &&
      ec != http::error::partial_message) {
    return PlainError(400, "Bad Request");
  }
  return std::nullopt;
}

}  // namespace controller
