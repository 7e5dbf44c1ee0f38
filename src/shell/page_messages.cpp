/*
 * Parses the page's bridge messages and sends each one on its way. Calls go to a small thread pool
 * and may run at the same time through the Bridge. Events are acknowledged at once and then
 * emitted on a strand of that same pool, so they reach the bus one by one in the order they were
 * sent. Finish joins the pool, and the destructor calls it so that no posted work outlives Impl.
 */
#include "shell/page_messages.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>
#include <optional>

#include "shell/bridge.h"

namespace shell {
namespace {

constexpr int kCallThreads = 4;

// The member's text; nothing when it is missing or not a string.
std::optional<std::string> Text(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

struct PageMessages::Impl {
  Impl(const MethodRegistry& methods, std::string opener, std::shared_ptr<EventBus> bus)
      : bridge(methods, std::move(opener)), events(std::move(bus)) {}

  Bridge bridge;
  std::shared_ptr<EventBus> events;
  boost::asio::thread_pool calls{kCallThreads};
  // Page events are delivered one at a time, in the order the page sent them.
  boost::asio::strand<boost::asio::thread_pool::executor_type> event_order =
      boost::asio::make_strand(calls.get_executor());
};

PageMessages::PageMessages(const MethodRegistry& methods, std::string opener,
                           std::shared_ptr<EventBus> events)
    : impl_(std::make_unique<Impl>(methods, std::move(opener), std::move(events))) {}

PageMessages::~PageMessages() {
  Finish();
}

void PageMessages::Handle(std::string_view text, Reply reply) {
  // Parsing without exceptions yields a discarded value on bad text. That value, like any other
  // non-object, is swapped for an empty object, which then fails the kind checks and gets the
  // invalid-message reply.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, false);
  if (!message.is_object()) message = nlohmann::json::object();
  const auto kind = Text(message, "kind");
  if (auto name = Text(message, "name"); kind == "event" && name) {
    // The acknowledgement goes out before delivery is posted, so the page never waits on
    // subscribers.
    reply(DumpJSON(nlohmann::json::object()));
    boost::asio::post(impl_->event_order, [impl = impl_.get(), name = std::move(*name),
                                           payload = message.value("data", nlohmann::json())] {
      impl->events->Emit(name, payload);
    });
    return;
  }
  auto method = Text(message, "method");
  if (kind != "call" || !method) {
    reply(DumpJSON(nlohmann::json{{"error", "invalid bridge message"}}));
    return;
  }
  boost::asio::post(impl_->calls,
                    [impl = impl_.get(), reply = std::move(reply), method = std::move(*method),
                     args = message.value("args", nlohmann::json::array())] {
                      reply(DumpJSON(Bridge::Reply(impl->bridge.Call(method, args))));
                    });
}

void PageMessages::Finish() {
  impl_->calls.join();
}

}  // namespace shell
