// Relay frames as the relay client reads them: decode and hand to a handler.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "wss_client/frame_content.h"
#include "wss_client/message_handler.h"
#include "wss_client/typed_message.h"

namespace {

// Checks what ProcessMessage hands over against the raw frame.
class CheckingHandler final : public wss_client::MessageHandler {
 public:
  // Holds only a view of the frame. OnMessage compares pointer and size, so ProcessMessage must
  // pass this same view and not a copy.
  explicit CheckingHandler(common::ByteView raw) : raw_(raw) {}

  // Decoding a single frame must never report a connection change.
  void OnConnectionStateChanged(std::string_view) override { fuzz::Require(false); }
  void OnError(const common::Error& err) override {
    fuzz::Require(!err.Message().empty());
    ++errors_;
  }
  void OnMessage(common::ByteView raw) override {
    fuzz::Require(raw.data() == raw_.data() && raw.size() == raw_.size());
    ++messages_;
  }
  // Metadata is only accepted after a typed metadata message has been seen.
  void OnMetadata(const wss_client::Metadata& metadata) override {
    fuzz::Require(typed_ && typed_->IsMetadata());
    // The map written out and read back is the same map.
    const std::string text = nlohmann::json(metadata).dump();
    fuzz::Require(nlohmann::json::parse(text).get<wss_client::Metadata>() == metadata);
    ++metadata_;
  }
  void OnTypedMessage(const wss_client::TypedMessage& message) override {
    fuzz::Require(std::ranges::equal(message.FormatToRaw(), raw_));
    const auto view = wss_client::DecodeFrame(raw_);
    fuzz::Require(view && view->Type == message.Type);
    // A pong's ID must be readable exactly when its content has at least 4 bytes.
    if (message.IsPong()) {
      fuzz::Require(wss_client::PongID(message.Content).has_value() ==
                    (message.Content.size() >= 4));
    }
    // Kept so that OnMetadata and Verify can check what came before.
    typed_ = message;
  }

  void Verify() const {
    fuzz::Require(messages_ == 1);
    // A frame counts as decodable when it is at least a header long and starts with the safety
    // bytes. A frame that does not decode must give exactly one error, a metadata frame either an
    // error or its metadata, and any other frame neither.
    const bool decodes = raw_.size() >= wss_client::kFrameHeaderSize &&
                         std::equal(std::begin(wss_client::kSafetyBytes),
                                    std::end(wss_client::kSafetyBytes), raw_.begin());
    fuzz::Require(typed_.has_value() == decodes);
    if (!decodes) {
      fuzz::Require(errors_ == 1);
    } else if (typed_->IsMetadata()) {
      fuzz::Require(errors_ + metadata_ == 1);
    } else {
      fuzz::Require(errors_ == 0 && metadata_ == 0);
    }
  }

 private:
  common::ByteView raw_;
  std::optional<wss_client::TypedMessage> typed_;
  int messages_ = 0;
  int errors_ = 0;
  int metadata_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::Quiet();
  return 0;
}

// A fresh handler for each input keeps the counters from carrying over between runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const common::ByteView raw(data, size);
  CheckingHandler handler(raw);
  wss_client::ProcessMessage(handler, raw);
  handler.Verify();
  return 0;
}
