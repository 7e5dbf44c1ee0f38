/*
 * Dispatches one relay binding's typed frames by type. Tunnel frames go to the tool on the calling
 * thread. Discovery items and terminal disconnects are posted to the shared control pool. Notify
 * events are parsed and only logged. The sink is held weakly, so each path first locks it and does
 * nothing once the owning layer is gone. The waiting count and the pending-disconnect flag sit
 * behind shared_ptrs that the posted tasks capture by value, so a task that outlives the handler
 * still has them. Each discovery task races a 30-second timer that only logs, and the two settle a
 * single outcome.
 */
#include "controller/relay/default_wss_message_handler.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/stacktrace.hpp>
#include <iostream>
#include <memory>

#include "common/io_runtime.h"
#include "common/json_depth.h"
#include "controller/base/log.h"

namespace controller {
namespace {

using namespace std::chrono_literals;

// Only a logging threshold: the discovery task is never interrupted when it passes.
constexpr auto kDiscoveryWatch = 30s;
// Outcome of one discovery item. The task and the timer each try to move it from kRunning, and
// only the first succeeds, so exactly one of them logs the finish line.
constexpr int kRunning = 0;
constexpr int kDone = 1;
constexpr int kTimedOut = 2;

// Any non-string value, numbers included, reads as empty text.
std::string JsonText(const nlohmann::json& value) {
  return value.is_string() ? value.get<std::string>() : std::string();
}

// "map[k1:v1 k2:v2]", keys in order, the readable form of the event data.
std::string DataText(const nlohmann::json& data) {
  // Non-string values appear as their JSON dump, e.g. {"a":"x","n":3} gives "map[a:x n:3]"; a
  // non-object such as null gives "map[]".
  std::vector<std::string> parts;
  if (data.is_object()) {
    for (const auto& [key, value] : data.items()) {
      parts.push_back(key + ":" + (value.is_string() ? value.get<std::string>() : value.dump()));
    }
  }
  return fmt::format("map[{}]", fmt::join(parts, " "));
}

}  // namespace

void DefaultWSSMessageHandler::OnMessage(common::ByteView raw) {
  Log().Debug().Msgf("Received untyped WSS message, length: {} bytes", raw.size());
}

void DefaultWSSMessageHandler::OnTypedMessage(const wss_client::TypedMessage& message) {
  const common::Bytes& content = message.Content;
  switch (message.Type) {
    case wss_client::MessageTypeUDP: {
      Log().Debug().Msgf("Received S2C KNX UDP message, length: {} bytes", content.size());
      // Sent from the read loop itself: the send to the tool never blocks, frames keep the
      // relay's order (a tunnel drops a frame that overtakes another), and a hand-off to a
      // task would cost a thread wake-up on every round trip.
      Log().Debug().Msg("Processing S2C KNX UDP message");
      forwardToTool(content);
      return;
    }
    case wss_client::MessageTypeKNXDiscovery:
      Log().Debug().Msgf("Received S2C KNX Discovery message, length: {} bytes", content.size());
      if (content.empty()) {
        Log().Debug().Msg("KNX Discovery content is empty");
      } else {
        Log().Debug().Msgf("KNX Discovery content: {}", common::Excerpt(common::AsText(content)));
      }
      handleDiscovery(content);
      return;
    case wss_client::MessageTypeDisconnect:
      Log().Debug().Msgf("Received disconnect notification from server for binding {}, reason: {}",
                         bindingID_, common::Excerpt(common::AsText(content)));
      // exchange returns the previous value. If it is true, a disconnect is already queued or
      // running, and this frame is dropped without posting a second task.
      if (terminalDisconnectPending_->exchange(true)) {
        Log().Debug().Msgf(
            "Ignoring disconnect notification for binding {}: one is already being processed",
            bindingID_);
        return;
      }
      // Everything the task needs is captured by value, so it does not touch the handler, which
      // may be gone when it runs.
      common::IoRuntime::Shared().PostControl(
          [sink = sink_, id = bindingID_, pending = terminalDisconnectPending_] {
            // Cleared however the disconnect ends, a thrown fault included.
            const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> clear(
                pending.get(), [](std::atomic<bool>* flag) { flag->store(false); });
            Log().Debug().Msgf("Processing terminal disconnect for binding {}", id);
            const auto self = sink.lock();
            // With the sink gone, the guard above still clears the flag on this early return.
            if (!self) return;
            if (auto done = self->terminalDisconnectFromRelay(id); !done) {
              Log()
                  .Error()
                  .Err(done.error())
                  .Msgf("Error during terminal disconnect for binding {}", id);
            } else {
              Log().Debug().Msgf("Successfully completed terminal disconnect for binding {}", id);
            }
          });
      return;
    case wss_client::MessageTypeNotify:
      handleNotify(content);
      return;
    default:
      Log().Debug().Msgf("Received typed message of type {}, length: {} bytes", message.Type,
                         content.size());
  }
}

void DefaultWSSMessageHandler::forwardToTool(const common::Bytes& content) const {
  // Each failure here is only logged and the frame is dropped; nothing is reported back to the
  // read loop.
  const auto self = sink_.lock();
  if (!self) return;
  auto binding = self->GetBindingByID(bindingID_);
  if (!binding) {
    Log().Error().Err(binding.error()).Msg("Error getting binding");
    return;
  }
  if (auto forwarded = self->ForwardS2CKNX(*binding, content); !forwarded) {
    Log().Error().Err(forwarded.error()).Msg("Error forwarding S2C KNX message");
  }
  Log().Debug().Msg("Finished processing S2C KNX UDP message");
}

void DefaultWSSMessageHandler::handleDiscovery(common::Bytes content) {
  // The slot is reserved by fetch_add before the check, so two threads cannot both pass at 63.
  // Example: with 64 items waiting, the next call reads 64, gives its slot back, and drops its
  // item.
  if (waitingDiscoveryItems_->fetch_add(1) >= kMaxWaitingDiscoveryItems) {
    waitingDiscoveryItems_->fetch_sub(1);
    // Only the first drop of a flood logs. The store(false) below, on the next accepted item,
    // re-arms the warning.
    if (!droppingDiscoveryItems_.exchange(true)) {
      Log().Warn().Msgf(
          "Dropping KNX discovery items of binding {}: {} are waiting to be handled already",
          bindingID_, kMaxWaitingDiscoveryItems);
    }
    return;
  }
  droppingDiscoveryItems_.store(false);
  // The watch is a timer, not a second pool thread waiting on the first: a burst of items would
  // otherwise occupy every pool thread with waiting and starve the work they wait for.
  auto& runtime = common::IoRuntime::Shared();
  // The timer is held by shared_ptr and captured by both its wait handler and the task, so it
  // lives until both have finished.
  auto watch = std::make_shared<boost::asio::steady_timer>(runtime.Context(), kDiscoveryWatch);
  auto outcome = std::make_shared<std::atomic<int>>(kRunning);
  watch->async_wait([watch, outcome](const boost::system::error_code& ec) {
    int running = kRunning;
    // A cancelled wait arrives with an error code and logs nothing. If the task already set kDone,
    // the compare-exchange fails and the timer stays silent.
    if (ec || !outcome->compare_exchange_strong(running, kTimedOut)) return;
    Log().Debug().Msg("TIMEOUT: KNX discovery processing took longer than 30 seconds");
    Log().Debug().Msg("Finished processing KNX discovery message");
  });
  runtime.PostControl([sink = sink_, id = bindingID_, content = std::move(content), watch, outcome,
                       waiting = waitingDiscoveryItems_] {
    // Decrements the waiting count however the task ends: the early return for a missing sink, a
    // normal end, or a caught exception.
    const struct Taken {
      std::atomic<std::size_t>& waiting;
      ~Taken() { waiting.fetch_sub(1); }
    } taken{*waiting};
    Log().Debug().Msg("Processing KNX discovery message on a separate task");
    common::Status status;
    try {
      const auto self = sink.lock();
      if (!self) {
        // The cancel is posted to the timer's own executor rather than called from this pool task.
        boost::asio::post(watch->get_executor(), [watch] { watch->cancel(); });
        return;
      }
      auto binding = self->GetBindingByID(id);
      // A failed lookup becomes an error status that keeps the lookup error as its cause, and is
      // logged below like a handler failure.
      status = binding
                   ? self->HandleKNXDiscovery(*binding, content)
                   : common::Status(common::Fail(common::Error(
                         "failed to get binding: " + binding.error().Message(), binding.error())));
    } catch (const std::exception& e) {
      // Only throws derived from std::exception are caught. They are logged, a stack trace goes to
      // stderr, and the fault becomes an error status.
      Log().Error().Msgf("PANIC RECOVERED in KNX discovery processing: {}", e.what());
      std::cerr << boost::stacktrace::stacktrace();
      status = common::Fail(common::Errorf("panic: {}", e.what()));
    }
    boost::asio::post(watch->get_executor(), [watch] { watch->cancel(); });
    int running = kRunning;
    // If the timer already claimed the outcome as kTimedOut, this late result is not logged,
    // because the timer already wrote the finish line.
    if (!outcome->compare_exchange_strong(running, kDone)) return;
    if (!status) {
      Log().Error().Err(status.error()).Msg("Error handling S2C KNX discovery");
    } else {
      Log().Debug().Msg("Successfully handled S2C KNX discovery");
    }
    Log().Debug().Msg("Finished processing KNX discovery message");
  });
}

void DefaultWSSMessageHandler::handleNotify(const common::Bytes& content) const {
  nlohmann::json notify;
  std::string eventType;
  std::string time;
  nlohmann::json data = nlohmann::json::object();
  try {
    // The nesting check runs on the raw text before parsing, so overly deep input is refused
    // before the parser sees it.
    if (common::NestsDeeperThan(common::AsText(content))) {
      throw std::invalid_argument("notify message: JSON nests too deeply");
    }
    // parse throws on malformed JSON, and get<std::string> throws when eventType or time is not a
    // string. Every such throw lands in the single catch below and ends in one error line.
    notify = nlohmann::json::parse(content.begin(), content.end());
    if (!notify.is_object()) throw std::invalid_argument("notify message is not a JSON object");
    if (notify.contains("eventType")) eventType = notify.at("eventType").get<std::string>();
    if (notify.contains("time")) time = notify.at("time").get<std::string>();
    // A missing or null data member leaves the empty object, so the lookups below still work.
    if (notify.contains("data") && !notify.at("data").is_null()) {
      data = notify.at("data");
      if (!data.is_object()) throw std::invalid_argument("data is not a JSON object");
    }
  } catch (const std::exception& e) {
    Log()
        .Error()
        .Str("error", e.what())
        .Msgf("[{}]: Failed to unmarshal notify message", bindingID_);
    return;
  }
  Log().Info().Msgf("[{}]: Received notify message - EventType: {}, Time: {}, Data: {}", bindingID_,
                    common::Excerpt(eventType), common::Excerpt(time),
                    common::Excerpt(DataText(data)));
  // contains is checked first, so operator[] never inserts a key. A tunnelId or role that is not a
  // string logs as empty.
  const std::string tunnelID = data.contains("tunnelId") ? JsonText(data["tunnelId"]) : "";
  const std::string role = data.contains("role") ? JsonText(data["role"]) : "";
  // Event names match case-sensitively; any other name, an empty one included, is logged as a
  // warning.
  if (eventType == "connect") {
    Log().Info().Msgf("[{}]: Peer connected - TunnelID: {}, Role: {}", bindingID_,
                      common::Excerpt(tunnelID), common::Excerpt(role));
  } else if (eventType == "disconnect") {
    const std::string reason = data.contains("reason") ? JsonText(data["reason"]) : "";
    Log().Info().Msgf("[{}]: Peer disconnected - TunnelID: {}, Role: {}, Reason: {}", bindingID_,
                      common::Excerpt(tunnelID), common::Excerpt(role), common::Excerpt(reason));
  } else if (eventType == "error") {
    Log().Info().Msgf("[{}]: Error notification - Data: {}", bindingID_,
                      common::Excerpt(DataText(data)));
  } else {
    Log().Warn().Msgf("[{}]: Unknown notify event type: {}", bindingID_,
                      common::Excerpt(eventType));
  }
}

}  // namespace controller
