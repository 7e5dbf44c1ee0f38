/*
 * Turns one parsed request into a BrowserAnswer. The Host header is checked first; paths under
 * /bridge/ then need the key header and go to the bridge parser, and every other path is looked up
 * among the embedded files. A bridge call or an events wait comes back unanswered, for the caller
 * to answer later with CallReply or EventsReply, while a page event comes with its 204 already
 * built.
 */
#include "shell/browser_routes.h"

#include <algorithm>
#include <boost/beast/http/empty_body.hpp>
#include <charconv>
#include <utility>

#include "common/json_depth.h"
#include "shell/bridge.h"
#include "shell/bridge_key.h"

namespace shell {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kKeyHeader = "X-Bridge-Key";

// Drops the query and fragment, so "/bridge/events?after=3" gives "/bridge/events"; with neither
// present, find returns npos and substr keeps the whole target.
std::string_view PathOf(std::string_view target) {
  return target.substr(0, target.find_first_of("?#"));
}

// The value of name in the target's query, as sent.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view name) {
  const auto question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    const std::string_view pair = query.substr(0, query.find('&'));
    // Steps past the pair and its '&'; the min stops the last pair, which has no '&', from
    // removing past the end.
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    // Only the whole name followed by '=' matches, so "afterX=1" or a bare "after" is not taken;
    // the first matching pair wins.
    if (pair.starts_with(name) && pair.size() > name.size() && pair[name.size()] == '=') {
      return pair.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The page loads only what the program serves (the bundle inlines its fonts and flags as data:
// addresses), may not be framed by another site, and sends no address to the sites it links to.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; font-src 'self' data:; frame-ancestors 'none'";

template <typename Body>
void SetSecurityHeaders(http::response<Body>& res) {
  res.set("Content-Security-Policy", kContentSecurityPolicy);
  res.set("Referrer-Policy", "no-referrer");
  res.set("X-Content-Type-Options", "nosniff");
}

// no-store keeps JSON answers and errors out of the browser cache, and keep_alive follows the
// request, so the connection stays open only when the client asked for it.
http::message_generator TextResponse(const BrowserRequest& req, http::status status,
                                     std::string_view content_type, std::string body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  SetSecurityHeaders(res);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  res.prepare_payload();
  return res;
}

http::message_generator JSONResponse(const BrowserRequest& req, http::status status,
                                     const nlohmann::json& body) {
  return TextResponse(req, status, "application/json", DumpJSON(body));
}

BrowserAnswer Error(const BrowserRequest& req, http::status status, std::string_view text) {
  BrowserAnswer answer;
  answer.reply.emplace(JSONResponse(req, status, {{"error", text}}));
  return answer;
}

BrowserAnswer Reply(http::message_generator message) {
  BrowserAnswer answer;
  answer.reply.emplace(std::move(message));
  return answer;
}

BrowserAnswer AnswerAsset(const BrowserSite& site, const BrowserRequest& req,
                          std::string_view path) {
  if (req.method() != http::verb::get) {
    return Error(req, http::status::method_not_allowed, "method not allowed");
  }
  const Asset* asset = FindAsset(site.assets, path);
  if (asset == nullptr) return Error(req, http::status::not_found, "not found");
  // The comparison is exact, so a list of tags or a weak tag falls through to a full 200.
  if (req[http::field::if_none_match] == asset->etag) {
    http::response<http::empty_body> res{http::status::not_modified, req.version()};
    res.set(http::field::etag, asset->etag);
    SetSecurityHeaders(res);
    res.keep_alive(req.keep_alive());
    return Reply(std::move(res));
  }
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.set(http::field::content_type, ContentType(asset->path));
  res.set(http::field::etag, asset->etag);
  // no-cache lets the browser keep the file but revalidate it each time, which the etag check
  // above turns into a 304.
  res.set(http::field::cache_control, "no-cache");
  SetSecurityHeaders(res);
  res.keep_alive(req.keep_alive());
  res.body().assign(asset->data);
  res.prepare_payload();
  return Reply(std::move(res));
}

BrowserAnswer AnswerBridge(const BrowserSite& site, const BrowserRequest& req,
                           std::string_view path) {
  // The key is checked before the path, so a request without it gets 403 even on an unknown bridge
  // path.
  if (!SameKey(req[kKeyHeader], site.key)) {
    return Error(req, http::status::forbidden, "forbidden");
  }
  if (path == "/bridge/events") {
    if (req.method() != http::verb::get) {
      return Error(req, http::status::method_not_allowed, "method not allowed");
    }
    BrowserAnswer answer;
    answer.wait.emplace();
    if (const auto digits = QueryValue(req.target(), "after")) {
      std::uint64_t after = 0;
      // from_chars rejects a sign and values past 2^64-1, and the end check rejects trailing text,
      // so "12x" and an empty value both give 400.
      const auto [end, ec] =
          std::from_chars(digits->data(), digits->data() + digits->size(), after);
      if (ec != std::errc() || end != digits->data() + digits->size()) {
        return Error(req, http::status::bad_request, "\"after\" must be a whole number");
      }
      answer.wait->after = after;
    }
    return answer;
  }
  if (req.method() != http::verb::post) {
    return Error(req, http::status::method_not_allowed, "method not allowed");
  }
  // Depth is checked on the raw text, so deeply nested input is refused before anything is parsed
  // or built.
  if (common::NestsDeeperThan(req.body())) {
    return Error(req, http::status::bad_request, "the body nests too deeply");
  }
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // gets the 400 below.
  nlohmann::json body = nlohmann::json::parse(req.body(), nullptr, false);
  if (!body.is_object()) {
    return Error(req, http::status::bad_request, "the body must be a JSON object");
  }
  if (path == "/bridge/call") {
    auto method = body.find("method");
    if (method == body.end() || !method->is_string()) {
      return Error(req, http::status::bad_request, "\"method\" must be a text");
    }
    auto args = body.find("args");
    BrowserAnswer answer;
    // A missing args becomes an empty array; any other args value is passed on unchanged for the
    // bridge to check.
    answer.call = BridgeCall{method->get<std::string>(),
                             args == body.end() ? nlohmann::json::array() : std::move(*args)};
    return answer;
  }
  if (path == "/bridge/event") {
    auto name = body.find("name");
    if (name == body.end() || !name->is_string()) {
      return Error(req, http::status::bad_request, "\"name\" must be a text");
    }
    // A missing data becomes JSON null. The 204 answers the page at once; the caller delivers the
    // event afterwards.
    auto data = body.find("data");
    http::response<http::empty_body> res{http::status::no_content, req.version()};
    res.keep_alive(req.keep_alive());
    BrowserAnswer answer = Reply(std::move(res));
    answer.event =
        PageEvent{name->get<std::string>(), data == body.end() ? nullptr : std::move(*data)};
    return answer;
  }
  // Any other /bridge/ path gets 404, and only after the key check has passed.
  return Error(req, http::status::not_found, "not found");
}

}  // namespace

BrowserAnswer AnswerRequest(const BrowserSite& site, const BrowserRequest& req) {
  const std::string_view path = PathOf(req.target());
  // Routing comes after this check, so every path, files included, is refused unless the header
  // equals expected_host exactly; "localhost:<port>" is refused too.
  if (req[http::field::host] != site.expected_host) {
    return Error(req, http::status::forbidden, "forbidden");
  }
  if (path.starts_with("/bridge/")) return AnswerBridge(site, req, path);
  return AnswerAsset(site, req, path);
}

// Takes ordered_json so the reply's keys are written in the order they were set.
http::message_generator CallReply(const BrowserRequest& req, const nlohmann::ordered_json& reply) {
  return TextResponse(req, http::status::ok, "application/json", DumpJSON(reply));
}

http::message_generator EventsReply(const BrowserRequest& req, const nlohmann::json& events,
                                    std::uint64_t last) {
  return JSONResponse(req, http::status::ok, {{"events", events}, {"last", last}});
}

// The response is built from an empty HTTP/1.1 request with keep-alive off, so the 413 goes out as
// 1.1 and marks the connection to close.
http::message_generator TooLargeReply() {
  BrowserRequest too_big;
  too_big.version(11);
  too_big.keep_alive(false);
  return JSONResponse(too_big, http::status::payload_too_large, {{"error", "request too large"}});
}

}  // namespace shell
