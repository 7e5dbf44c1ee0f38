// The client's request-response exchange, protocol self-test and frame classification.

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "common/json_depth.h"
#include "wss_client/client_impl.h"
#include "wss_client/errors.h"

namespace wss_client {
namespace {

// One pending response: the first frame to arrive or the first error, whichever comes first;
// later ones are dropped so that delivering them never blocks the read loop.
struct ResponseSlots {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<common::Bytes> response;
  std::optional<common::Error> error;
  bool cancelled = false;

  // Keeps only the first response. The bytes are copied here, so the slot does not depend on the
  // caller's buffer after return.
  void PutResponse(common::ByteView content) {
    {
      const std::lock_guard lock(mu);
      if (response) return;
      response.emplace(content.begin(), content.end());
    }
    // The notify comes after the lock is released, so a woken waiter can take the mutex at once.
    cv.notify_all();
  }
  void PutError(common::Error err) {
    {
      const std::lock_guard lock(mu);
      if (error) return;
      error.emplace(std::move(err));
    }
    cv.notify_all();
  }
  // The wait predicate counts cancelled as done, so a raised lifetime ends the wait early. If no
  // response or error has landed by then, the call reports a timeout.
  void Cancel() {
    {
      const std::lock_guard lock(mu);
      cancelled = true;
    }
    cv.notify_all();
  }
};

// Stands in for the client's handler while SendAndReceiveTypedMessage waits.
class typedResponseHandler final : public MessageHandler {
 public:
  typedResponseHandler(std::shared_ptr<MessageHandler> previous,
                       std::shared_ptr<ResponseSlots> slots)
      : previous_(std::move(previous)), slots_(std::move(slots)) {}

  void OnConnectionStateChanged(std::string_view state) override {
    if (previous_) previous_->OnConnectionStateChanged(state);
  }
  // Errors go to the previous handler when there is one. Only without a previous handler do they
  // fill the error slot, so with one, a connection error leaves the caller waiting for a response,
  // a cancel or the timeout.
  void OnError(const common::Error& err) override {
    if (previous_) {
      previous_->OnError(err);
    } else {
      slots_->PutError(err);
    }
  }
  // Any frame that decodes, whatever its type, fills the response slot and is not passed on. Only
  // undecodable bytes reach the previous handler, or become an error when there is none.
  void OnMessage(common::ByteView raw) override {
    if (const auto frame = DecodeFrame(raw)) {
      slots_->PutResponse(frame->Content);
    } else if (previous_) {
      previous_->OnMessage(raw);
    } else {
      slots_->PutError(common::Wrap(ErrOperationFailed, "received invalid message format"));
    }
  }
  void OnMetadata(const Metadata& metadata) override {
    if (previous_) previous_->OnMetadata(metadata);
  }
  void OnTypedMessage(const TypedMessage& message) override {
    if (previous_) previous_->OnTypedMessage(message);
  }

 private:
  std::shared_ptr<MessageHandler> previous_;
  std::shared_ptr<ResponseSlots> slots_;
};

}  // namespace

common::Result<common::Bytes> Client::SendAndReceiveTypedMessage(std::uint16_t type,
                                                                 common::ByteView content,
                                                                 std::chrono::nanoseconds timeout) {
  Lifetime lifetime;
  {
    const std::shared_lock lock(impl_->mu_);
    lifetime = impl_->lifetime_;
  }
  auto slots = std::make_shared<ResponseSlots>();
  const auto previous = impl_->Handler();
  const auto standin = std::make_shared<typedResponseHandler>(previous, slots);
  impl_->SetHandler(standin);
  // The id lets restore unregister exactly this callback.
  const std::uint64_t raise_id = lifetime.OnRaise([slots] { slots->Cancel(); });
  const auto restore = [&] {
    lifetime.Remove(raise_id);
    impl_->RestoreHandler(standin, previous);
  };

  // When the send fails nothing can answer, so the handler is restored at once and the send error
  // is returned.
  if (auto sent = impl_->SendFrame(BuildFrame(type, content)); !sent) {
    restore();
    return common::Fail(sent.error());
  }
  std::unique_lock lock(slots->mu);
  // The predicate absorbs spurious wakeups. It also catches a result that arrived between
  // SetHandler and this wait.
  slots->cv.wait_for(lock, timeout,
                     [&] { return slots->response || slots->error || slots->cancelled; });
  // Both slots are moved out under the lock. If a response and an error both arrived, the response
  // wins below.
  auto response = std::move(slots->response);
  auto error = std::move(slots->error);
  lock.unlock();
  // restore runs after slots->mu is released, so that lock is not held while the client's handler
  // is swapped back.
  restore();
  if (response) return *std::move(response);
  if (error) return common::Fail(*std::move(error));
  // Reached on timeout, and also on cancellation with nothing received; both report
  // ErrOperationTimedOut.
  return common::Fail(common::Wrap(ErrOperationTimedOut, "waiting for response"));
}

// Sends four test messages in order: metadata, a ping frame, a UDP message and a discovery
// message. It stops at the first failure and wraps the error with the failing step. It waits for
// no replies.
common::Status Client::TestTypedProtocol() {
  Metadata metadata{
      {"test", true},
      {"protocol", "typed"},
      {"version", EffectiveProtocolVersion(impl_->params_.ProtocolVersion)},
      {"message", "This is a test of the typed protocol"},
  };
  if (auto s = SendMetadata(metadata); !s) {
    return common::Fail(common::Wrap(s.error(), "failed to send metadata"));
  }
  // One clock reading feeds both the ping text (ping- followed by nanoseconds since the clock's
  // epoch) and the discovery timestamp.
  const auto now = common::Clock::now();
  const std::string ping = fmt::format(
      "ping-{}",
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  if (auto s = SendMessage(BuildFrame(MessageTypePing, common::AsBytes(ping))); !s) {
    return common::Fail(common::Wrap(s.error(), "send raw ping message"));
  }
  if (auto s = SendUDPMessage(common::AsBytes("This is a test UDP message")); !s) {
    return common::Fail(common::Wrap(s.error(), "send test UDP message"));
  }
  const std::string discovery =
      fmt::format(R"({{"knx_discovery": true, "interfaces": ["eth0"], "timestamp": "{}"}})",
                  common::FormatRFC3339(now));
  if (auto s = SendKNXDiscovery(common::AsBytes(discovery)); !s) {
    return common::Fail(common::Wrap(s.error(), "send test KNX discovery message"));
  }
  return {};
}

// Logs each decodable frame by its type and returns it as handled, with a copy of its content.
// Bytes that do not decode return a default HandledMessage. Unknown types are still returned as
// handled.
HandledMessage Client::HandleTypedMessage(common::ByteView raw) {
  const auto frame = DecodeFrame(raw);
  if (!frame) return {};
  const common::ByteView content = frame->Content;
  switch (frame->Type) {
    case MessageTypeUDP:
      impl_->Debug().Uint("contentSize", content.size()).Msg("Received UDP message");
      break;
    case MessageTypePing:
      impl_->Debug().Msg("Received pong response");
      // Only ping frames do more than log: their content goes on to HandlePong.
      impl_->HandlePong(content);
      break;
    case MessageTypeLatency:
      impl_->Debug().Msg("Received latency data");
      break;
    case MessageTypeMetadata: {
      // Written compact so the log line stays one line; content that is not JSON would break
      // the line, so it goes in as text instead.
      const std::string_view text = common::AsText(content);
      std::string compact;
      try {
        // Depth is checked first, so deeply nested input never reaches the parser; such content is
        // logged as text.
        if (!common::NestsDeeperThan(text)) compact = nlohmann::json::parse(text).dump();
      } catch (const nlohmann::json::exception&) {
        // A parse failure clears compact, which selects the text branch below.
        compact.clear();
      }
      // RawJSON is used only for non-empty compact output within kQuoteLimit. Longer output is
      // logged as an Excerpt of compact; unparsed content as an Excerpt of the raw text.
      if (!compact.empty() && compact.size() <= common::kQuoteLimit) {
        impl_->Debug().RawJSON("metadata", compact).Msg("Received metadata");
      } else {
        impl_->Debug()
            .Str("metadata", common::Excerpt(compact.empty() ? text : compact))
            .Msg("Received metadata");
      }
      break;
    }
    case MessageTypeKNXDiscovery:
      impl_->Debug().Msg("Received KNX discovery data");
      break;
    case MessageTypeDisconnect:
      impl_->Info().Msg("Received disconnect notification from server");
      break;
    default:
      impl_->Debug().Uint("msgType", frame->Type).Msg("Received unknown message type");
      break;
  }
  // The content is copied, so the result outlives raw.
  return {true, frame->Type, common::Bytes(content.begin(), content.end())};
}

}  // namespace wss_client
