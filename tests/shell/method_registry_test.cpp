/*
 * Tests MethodRegistry together with Bind. Each call takes a method name and a JSON array of
 * arguments. Bind checks the number and type of the arguments before the handler runs, and
 * failures come back as common::Result errors rather than exceptions. The case table fixes the
 * exact message text. Two more tests check that errors match the ErrUnknownMethod and
 * ErrInvalidArgument sentinels, that Register replaces a handler, and that Names lists names in
 * sorted order.
 */
#include "shell/method_registry.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "shell/args.h"
#include "shell/errors.h"

namespace shell {
namespace {

using Json = nlohmann::json;

// Four methods: one taking a text and a flag, one taking a whole number, one taking a text and a
// map, and one whose handler throws.
MethodRegistry Sample() {
  MethodRegistry registry;
  registry.Register("Connect", Bind<std::string, bool>([](const std::string& token,
                                                          bool insecure) -> common::Result<Json> {
                      return Json{{"token", token}, {"insecure", insecure}};
                    }));
  registry.Register(
      "Count", Bind<std::int64_t>([](std::int64_t n) -> common::Result<Json> { return n + 1; }));
  registry.Register("Send", Bind<std::string, Json>(
                                [](const std::string& id, const Json& map) -> common::Result<Json> {
                                  return Json{{"id", id}, {"size", map.size()}};
                                }));
  registry.Register("Boom",
                    Bind<>([]() -> common::Result<Json> { throw std::runtime_error("kaboom"); }));
  return registry;
}

struct CallCase {
  std::string name;
  std::string method;
  Json args;
  Json want_result;
  std::string want_error;  // empty: success expected
};

class RegistryCallTest : public testing::TestWithParam<CallCase> {};

TEST_P(RegistryCallTest, CheckedArguments) {
  const CallCase& c = GetParam();
  // A fresh registry for each case.
  const MethodRegistry registry = Sample();
  const auto result = registry.Call(c.method, c.args);
  if (c.want_error.empty()) {
    ASSERT_TRUE(result.has_value()) << result.error().Message();
    EXPECT_EQ(*result, c.want_result);
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), c.want_error);
  }
}

// Argument positions in messages count from 1, and when two arguments are wrong only the first is
// reported. 18446744073709551615 is the largest unsigned 64-bit value, beyond the int64 range, so
// it is refused as a whole number just as 1.5 is. An object in place of the argument list gets an
// error naming the method. A throwing handler becomes an internal error carrying the exception
// text.
INSTANTIATE_TEST_SUITE_P(
    Cases, RegistryCallTest,
    testing::Values(
        CallCase{"Typed", "Connect", Json::array({"t", true}),
                 Json{{"token", "t"}, {"insecure", true}}, ""},
        CallCase{"NoArgs", "Connect", Json::array(), nullptr, "expected 2 arguments, got 0"},
        CallCase{"TooMany", "Count", Json::array({1, 2}), nullptr, "expected 1 argument, got 2"},
        CallCase{"FirstWrongType", "Connect", Json::array({1, true}), nullptr,
                 "argument 1 must be a text"},
        CallCase{"SecondWrongType", "Connect", Json::array({"t", "yes"}), nullptr,
                 "argument 2 must be true or false"},
        CallCase{"BothWrongReportsFirst", "Connect", Json::array({nullptr, 3}), nullptr,
                 "argument 1 must be a text"},
        CallCase{"WholeNumber", "Count", Json::array({41}), 42, ""},
        CallCase{"FractionIsNotWhole", "Count", Json::array({1.5}), nullptr,
                 "argument 1 must be a whole number"},
        CallCase{"HugeUnsigned", "Count", Json::array({18446744073709551615ULL}), nullptr,
                 "argument 1 must be a whole number"},
        CallCase{"Map", "Send", Json::array({"b", Json{{"k", 1}, {"l", 2}}}),
                 Json{{"id", "b"}, {"size", 2}}, ""},
        CallCase{"ListIsNotMap", "Send", Json::array({"b", Json::array()}), nullptr,
                 "argument 2 must be a map"},
        CallCase{"ArgsNotAList", "Count", Json::object(), nullptr,
                 "Count: arguments must be a list"},
        CallCase{"Unknown", "Nope", Json::array(), nullptr, "unknown method: Nope"},
        CallCase{"ThrowingHandler", "Boom", Json::array(), nullptr,
                 "internal error in Boom: kaboom"}),
    [](const auto& test) { return test.param.name; });

// Matching is not by message text: common::Is compares the error with a sentinel, so callers can
// tell the kinds of failure apart.
TEST(RegistryTest, ErrorsCarryTheirSentinels) {
  const MethodRegistry registry = Sample();
  EXPECT_TRUE(common::Is(registry.Call("Nope", Json::array()).error(), ErrUnknownMethod));
  EXPECT_TRUE(common::Is(registry.Call("Count", Json::array({"x"})).error(), ErrInvalidArgument));
}

TEST(RegistryTest, RegisterReplacesAndListsNames) {
  MethodRegistry registry = Sample();
  // Registering an existing name replaces its handler, here with a zero-argument one that returns
  // 7.
  registry.Register("Count", Bind<>([]() -> common::Result<Json> { return 7; }));
  EXPECT_EQ(*registry.Call("Count", Json::array()), 7);
  EXPECT_TRUE(registry.Has("Send"));
  // Names are matched case-sensitively.
  EXPECT_FALSE(registry.Has("send"));
  EXPECT_EQ(registry.Names(), (std::vector<std::string>{"Boom", "Connect", "Count", "Send"}));
}

}  // namespace
}  // namespace shell
