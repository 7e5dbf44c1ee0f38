#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_catcher.h"
#include "wss_client/errors.h"
#include "wss_client/frame_content.h"
#include "wss_client/message_handler.h"
#include "wss_client/typed_message.h"

namespace wss_client {
namespace {

using common::Bytes;

Bytes Frame(std::initializer_list<std::uint8_t> type, std::string_view content = "") {
  // Built in one piece: GCC 12 at -O2 misreads inserting into a four-byte vector as an overflow.
  Bytes raw;
  raw.reserve(4 + type.size() + content.size());
  raw.insert(raw.end(), {'h', 'o', 'm', 'e'});
  raw.insert(raw.end(), type);
  raw.insert(raw.end(), content.begin(), content.end());
  return raw;
}

// ---- encoding: exact bytes on the wire ----

struct EncodeCase {
  const char* name;
  Bytes built;
  Bytes expected;
};

class FrameBytesTest : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(FrameBytesTest, MatchesWireLayout) {
  EXPECT_EQ(GetParam().built, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FrameBytesTest,
    ::testing::Values(
        EncodeCase{"PingID1", BuildPingFrame(1), Frame({0x00, 0x02}, std::string("\0\0\0\1", 4))},
        EncodeCase{"PingMaxID", BuildPingFrame(0xFFFFFFFF),
                   Frame({0x00, 0x02}, "\xFF\xFF\xFF\xFF")},
        EncodeCase{"Latency1500us", BuildLatencyFrame(1500),
                   Frame({0x00, 0x03}, std::string("\0\0\0\0\0\0\x05\xDC", 8))},
        EncodeCase{"LatencyNegative", BuildLatencyFrame(-1),
                   Frame({0x00, 0x03}, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF")},
        EncodeCase{"AddressedUDP", BuildAddressedUDPFrame("udp", Bytes{0x06, 0x10}),
                   Frame({0x00, 0x01}, "udp|\x06\x10")},
        EncodeCase{"AddressedEmptyPayload", BuildAddressedUDPFrame("127.0.0.1:3671", {}),
                   Frame({0x00, 0x01}, "127.0.0.1:3671|")},
        EncodeCase{"TypeHighByteFirst", TypedMessage{0x0102, {0xAA}}.FormatToRaw(),
                   Frame({0x01, 0x02}, "\xAA")},
        EncodeCase{"EmptyContent", TypedMessage{4, {}}.FormatToRaw(), Frame({0x00, 0x04})}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(FrameBytesTest, WholeFrameSizes) {
  EXPECT_EQ(BuildPingFrame(7).size(), 10u);
  EXPECT_EQ(BuildLatencyFrame(7).size(), 14u);
}

// ---- decoding ----

struct RoundTripCase {
  std::uint16_t type;
  Bytes content;
};

class RoundTripTest : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, DecodesWhatWasEncoded) {
  const TypedMessage sent{GetParam().type, GetParam().content};
  auto decoded = NewTypedMessage(sent.FormatToRaw());
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(decoded->Type, sent.Type);
  EXPECT_EQ(decoded->Content, sent.Content);
}

INSTANTIATE_TEST_SUITE_P(Types, RoundTripTest,
                         ::testing::Values(RoundTripCase{0x0102, {1, 2, 3}},
                                           RoundTripCase{0xFFFF, {}}, RoundTripCase{0, {0}},
                                           RoundTripCase{9, {'x'}},
                                           RoundTripCase{1, Bytes(70000, 0x5A)}));

struct BadFrameCase {
  const char* name;
  Bytes raw;
  std::string debug_line;
};

class BadFrameTest : public ::testing::TestWithParam<BadFrameCase> {};

TEST_P(BadFrameTest, FailsAsInvalidAndLogsWhy) {
  test_support::LogCatcher logs;
  auto decoded = NewTypedMessage(GetParam().raw);
  ASSERT_FALSE(decoded);
  EXPECT_EQ(decoded.error().Message(), "message format: invalid");
  EXPECT_TRUE(common::Is(decoded.error(), ErrInvalid));
  const auto lines = logs.WithMessage("wssclient", GetParam().debug_line);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  EXPECT_FALSE(lines[0].contains("traceID"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadFrameTest,
    ::testing::Values(BadFrameCase{"FiveBytes",
                                   {'h', 'o', 'm', 'e', 0},
                                   "Message too short: 5 bytes (required: 6 bytes)"},
                      BadFrameCase{"Empty", {}, "Message too short: 0 bytes (required: 6 bytes)"},
                      BadFrameCase{"CapitalH",
                                   {'H', 'o', 'm', 'e', 0, 1},
                                   "Invalid safety bytes: 48 6f 6d 65 (expected: 68 6F 6D 65)"},
                      BadFrameCase{"Binary",
                                   {0xDE, 0xAD, 0xBE, 0xEF, 0, 1, 2},
                                   "Invalid safety bytes: de ad be ef (expected: 68 6F 6D 65)"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(TypedMessageTest, SixByteFrameHasEmptyContent) {
  auto decoded = NewTypedMessage(Frame({0x00, 0x04}));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->Type, MessageTypeMetadata);
  EXPECT_TRUE(decoded->Content.empty());
}

TEST(TypedMessageTest, ClassifiersFollowTheType) {
  for (std::uint16_t type = 0; type <= 9; ++type) {
    const TypedMessage m{type, {}};
    EXPECT_EQ(m.IsPong(), type == 2);
    EXPECT_EQ(m.IsLatency(), type == 3);
    EXPECT_EQ(m.IsMetadata(), type == 4);
    EXPECT_EQ(m.IsNotify(), type == 7);
  }
}

TEST(TypedMessageTest, PongIDUsesFirstFourBytesOnly) {
  EXPECT_EQ(PongID(Bytes{0, 0, 1, 2, 9, 9}), 258u);
  EXPECT_EQ(PongID(Bytes{0xFF, 0xFF, 0xFF, 0xFF}), 0xFFFFFFFFu);
  EXPECT_FALSE(PongID(Bytes{0, 0, 1}));
}

// ---- metadata ----

TEST(ParseMetadataTest, DecodesObject) {
  const TypedMessage m{4, common::Bytes(std::string_view(R"({"a":1,"b":"x","c":[true]})").begin(),
                                        std::string_view(R"({"a":1,"b":"x","c":[true]})").end())};
  auto parsed = m.ParseMetadata();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 3u);
  EXPECT_EQ(parsed->at("b"), "x");
  EXPECT_EQ(parsed->at("c"), nlohmann::json::array({true}));
}

struct MetadataFailure {
  const char* name;
  std::uint16_t type;
  std::string content;
  std::string prefix;
};

class ParseMetadataFailureTest : public ::testing::TestWithParam<MetadataFailure> {};

TEST_P(ParseMetadataFailureTest, FailsWithContext) {
  const auto& c = GetParam();
  const TypedMessage m{c.type, common::Bytes(c.content.begin(), c.content.end())};
  auto parsed = m.ParseMetadata();
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().Message(), ::testing::StartsWith(c.prefix));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseMetadataFailureTest,
    ::testing::Values(MetadataFailure{"WrongType", 1, "{}", "not a metadata message: invalid"},
                      MetadataFailure{"Empty", 4, "", "parse metadata: "},
                      MetadataFailure{"Broken", 4, "{\"a\":", "parse metadata: "},
                      MetadataFailure{"Array", 4, "[1]", "parse metadata: "}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ParseMetadataTest, EmptyContentComplainsAboutEndOfInput) {
  auto parsed = TypedMessage{4, {}}.ParseMetadata();
  ASSERT_FALSE(parsed);
  EXPECT_THAT(parsed.error().Message(), ::testing::HasSubstr("unexpected end of input"));
}

// ---- dispatch ----

class RecordingHandler : public MessageHandler {
 public:
  void OnConnectionStateChanged(std::string_view state) override {
    calls.push_back("state:" + std::string(state));
  }
  void OnError(const common::Error& err) override {
    calls.push_back("error:" + err.Message());
    errors.push_back(err);
  }
  void OnMessage(common::ByteView raw) override {
    calls.push_back("message:" + std::to_string(raw.size()));
  }
  void OnMetadata(const Metadata& metadata) override {
    calls.push_back("metadata:" + nlohmann::json(metadata).dump());
  }
  void OnTypedMessage(const TypedMessage& message) override {
    calls.push_back("typed:" + std::to_string(message.Type));
  }
  std::vector<std::string> calls;
  std::vector<common::Error> errors;
};

TEST(ProcessMessageTest, CallsInOrderForEachKindOfFrame) {
  struct Case {
    Bytes raw;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {Frame({0, 1}, "abc"), {"message:9", "typed:1"}},
      {Frame({0, 9}), {"message:6", "typed:9"}},
      {Frame({0, 4}, R"({"k":2})"), {"message:13", "typed:4", R"(metadata:{"k":2})"}},
      {Frame({0, 4}, "{broken"),
       {"message:13", "typed:4", "error:parse metadata: " /* prefix checked below */}},
      {Bytes{'h', 'o', 'm'},
       {"message:3", "error:received invalid message format: message format: invalid"}},
  };
  for (const auto& c : cases) {
    RecordingHandler h;
    ProcessMessage(h, c.raw);
    ASSERT_EQ(h.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_THAT(h.calls[i], ::testing::StartsWith(c.calls[i]));
    }
  }
}

TEST(ProcessMessageTest, UndecodableFrameKeepsTheDecodingErrorAsCause) {
  RecordingHandler h;
  ProcessMessage(h, Bytes{'x'});
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_TRUE(common::Is(h.errors[0], ErrInvalid));
  ASSERT_NE(h.errors[0].Cause(), nullptr);
  EXPECT_EQ(h.errors[0].Cause()->Message(), "message format: invalid");
}

}  // namespace
}  // namespace wss_client
