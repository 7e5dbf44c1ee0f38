/*
 * Checks the JSON nesting guard in common. NestsDeeperThan is tried on a table of texts with a
 * limit of 3. Then the metadata, latency-table and KNX discovery readers are each fed 100000
 * levels and must fail, and nesting of exactly kMaxJSONNesting levels must still parse.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/json_depth.h"
#include "controller/bridging/knx_discovery_item.h"
#include "wss_client/latency.h"
#include "wss_client/typed_message.h"

namespace {

// Appends depth openers and then depth closers. Nested(2) is "[[]]"; with the object opener it
// builds nested objects instead.
std::string Nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

struct DepthCase {
  std::string text;
  bool too_deep;
};

class NestingLimit : public testing::TestWithParam<DepthCase> {};

TEST_P(NestingLimit, CountsOnlyBracketsOutsideStrings) {
  EXPECT_EQ(common::NestsDeeperThan(GetParam().text, 3), GetParam().too_deep) << GetParam().text;
}

// With limit 3, "[[[]]]" passes and four levels fail. Brackets inside strings, including after an
// escaped quote, are not counted, and repeated shallow groups pass. "]]]][[[[" must count as too
// deep, so leading closers do not offset the later openers.
INSTANTIATE_TEST_SUITE_P(
    Texts, NestingLimit,
    testing::Values(DepthCase{"[[[]]]", false}, DepthCase{"[[[[]]]]", true},
                    DepthCase{"{\"a\":{\"b\":[1]}}", false},
                    DepthCase{"{\"a\":{\"b\":[{}]}}", true}, DepthCase{"[\"[[[[[[\"]", false},
                    DepthCase{"[\"\\\"[[[[\"]", false}, DepthCase{"[[]][[]][[]][[]]", false},
                    DepthCase{"]]]][[[[", true}, DepthCase{"not json at all", false}));

// A relay frame of a few kilobytes of brackets used to overflow the stack of the thread that
// copied or printed the parsed value. Each reader now refuses it with an error.
TEST(DeepJSONFromTheRelay, IsRefusedByEveryReader) {
  // 100000 levels is far beyond the limit.
  const std::string deep = Nested(100000);
  const wss_client::TypedMessage metadata{wss_client::MessageTypeMetadata,
                                          common::Bytes(deep.begin(), deep.end())};
  const auto parsed = metadata.ParseMetadata();
  ASSERT_FALSE(parsed.has_value());
  EXPECT_EQ(parsed.error().Message(), "parse metadata: JSON nests too deeply");

  // The outer object plus the nested ones gives 100001 object levels.
  const std::string deep_object = "{\"a\":" + Nested(100000, "{\"a\":", "}") + "}";
  const auto object =
      wss_client::TypedMessage{wss_client::MessageTypeMetadata,
                               common::Bytes(deep_object.begin(), deep_object.end())}
          .ParseMetadata();
  EXPECT_FALSE(object.has_value());

  EXPECT_FALSE(wss_client::DecodeLatencyTable(common::AsBytes(deep)).has_value());

  // The deep array sits under "data", so the discovery reader must refuse it before reading any
  // fields.
  const std::string item = "{\"data\":" + deep + "}";
  const auto discovery = controller::ParseKNXDiscoveryMessage(common::AsBytes(item));
  ASSERT_FALSE(discovery.has_value());
  EXPECT_EQ(discovery.error().Message(),
            "failed to parse KNX discovery message: JSON nests too deeply");

  // Nesting within the limit still reads.
  const std::string fine = "{\"a\":" + Nested(common::kMaxJSONNesting - 1) + "}";
  // One outer object plus kMaxJSONNesting - 1 arrays gives exactly kMaxJSONNesting levels, which
  // must still parse.
  EXPECT_TRUE(wss_client::TypedMessage(
                  {wss_client::MessageTypeMetadata, common::Bytes(fine.begin(), fine.end())})
                  .ParseMetadata()
                  .has_value());
}

}  // namespace
