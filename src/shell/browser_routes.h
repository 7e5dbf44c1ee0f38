#pragma once

// What the browser host answers to one request it has read, apart from the connection: the
// Host and key checks, the embedded files and the bridge's JSON. Only sources that speak HTTP
// include this.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/message_generator.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/assets.h"

namespace shell {

using BrowserRequest = boost::beast::http::request<boost::beast::http::string_body>;

// The host's fixed facts that every answer depends on.
struct BrowserSite {
  std::span<const Asset> assets;
  std::string_view expected_host;  // "127.0.0.1:<port>"
  std::string_view key;            // the X-Bridge-Key every bridge request must carry
};

// A bridge method to run; its reply (CallReply) is sent once it is done.
struct BridgeCall {
  std::string method;
  nlohmann::json args;
};

// A page event to deliver; the request is already answered.
struct PageEvent {
  std::string name;
  nlohmann::json data;
};

// The page waits for program events after seq `after`; none: it has no position yet.
struct EventsWait {
  std::optional<std::uint64_t> after;
};

// Exactly one of reply, call and wait is set; event comes with a reply.
struct BrowserAnswer {
  std::optional<boost::beast::http::message_generator> reply;
  std::optional<BridgeCall> call;
  std::optional<PageEvent> event;
  std::optional<EventsWait> wait;
};

BrowserAnswer AnswerRequest(const BrowserSite& site, const BrowserRequest& req);

// 200 with the bridge protocol's reply body ({"result": ...} or {"error": ...}).
boost::beast::http::message_generator CallReply(const BrowserRequest& req,
                                                const nlohmann::ordered_json& reply);

// 200 with {"events": [{"seq", "name", "data"}...], "last": seq}.
boost::beast::http::message_generator EventsReply(const BrowserRequest& req,
                                                  const nlohmann::json& events, std::uint64_t last);

// 413 for a request whose body is over the limit; the connection closes after it.
boost::beast::http::message_generator TooLargeReply();

// The largest request body the host reads.
inline constexpr std::size_t kMaxBrowserBodyBytes = 1 << 20;

}  // namespace shell
