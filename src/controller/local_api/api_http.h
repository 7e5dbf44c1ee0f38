#pragma once

// How the local API's HTTP side meets its routes: a request Beast has read becomes an
// APIRequest, and a request that could not be read gets its refusal. Only sources that speak
// HTTP include this.

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <optional>

#include "controller/local_api/api_server.h"

namespace controller {

using APIHTTPRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The fields the routes look at; the body is moved out of request.
APIRequest ToAPIRequest(APIHTTPRequest& request);

// 413, 431 or 400 for a request that broke the limits or the syntax; nothing when the
// connection just ended, timed out or failed and is closed without an answer.
std::optional<APIResponse> ReadFailureAnswer(const boost::beast::error_code& ec);

}  // namespace controller
