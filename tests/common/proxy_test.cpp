// Which proxy a request takes, by the environment's variables.

#include "common/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace common {
namespace {

struct ProxyCase {
  const char* name;
  std::map<std::string, std::string> environment;
  const char* scheme;
  const char* host;
  std::string display;  // "" for no proxy
  std::string authorization = "";
};

class ProxyForTest : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ProxyForTest, FollowsTheCommonRules) {
  const ProxyCase& c = GetParam();
  const auto lookup = [&](const char* name) -> const char* {
    const auto it = c.environment.find(name);
    return it == c.environment.end() ? nullptr : it->second.c_str();
  };
  const auto proxy = ProxyFor(c.scheme, c.host, lookup);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().Message();
  if (c.display.empty()) {
    EXPECT_FALSE(proxy->has_value()) << (*proxy)->Display;
    return;
  }
  ASSERT_TRUE(proxy->has_value());
  EXPECT_EQ((*proxy)->Display, c.display);
  EXPECT_EQ((*proxy)->Authorization, c.authorization);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ProxyForTest,
    ::testing::Values(
        ProxyCase{"NothingSet", {}, "wss", "relay.example", ""},
        ProxyCase{"SecureTakesHttpsProxy",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://other:1"}},
                  "wss",
                  "relay.example",
                  "http://proxy:3128"},
        ProxyCase{"PlainTakesHttpProxy",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"HTTP_PROXY", "http://other:1"}},
                  "ws",
                  "relay.example",
                  "http://other:1"},
        ProxyCase{"LowerCaseFirst",
                  {{"https_proxy", "lower:8080"}, {"HTTPS_PROXY", "http://upper:1"}},
                  "https",
                  "tokens.example",
                  "http://lower:8080"},
        ProxyCase{"AllProxyFallsBack",
                  {{"ALL_PROXY", "http://all"}},
                  "https",
                  "t.example",
                  "http://all:80"},
        ProxyCase{
            "LoopbackBypasses", {{"HTTPS_PROXY", "http://proxy:3128"}}, "https", "127.0.0.1", ""},
        ProxyCase{
            "LocalhostBypasses", {{"HTTPS_PROXY", "http://proxy:3128"}}, "wss", "localhost", ""},
        ProxyCase{"NoProxyDomain",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "a.test, example.com:443"}},
                  "wss",
                  "relay.Example.com",
                  ""},
        ProxyCase{"NoProxyDottedDomain",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"no_proxy", ".example.com"}},
                  "wss",
                  "example.com",
                  ""},
        ProxyCase{"NoProxyIsNotASubstring",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "ample.com"}},
                  "wss",
                  "example.com",
                  "http://proxy:3128"},
        ProxyCase{"NoProxyStar",
                  {{"HTTPS_PROXY", "http://proxy:3128"}, {"NO_PROXY", "*"}},
                  "wss",
                  "relay.example",
                  ""},
        ProxyCase{"Credentials",
                  {{"HTTPS_PROXY", "http://ada:p%40ss@proxy:3128/"}},
                  "wss",
                  "relay.example",
                  "http://proxy:3128",
                  "Basic YWRhOnBAc3M="},
        ProxyCase{"IPv6Proxy",
                  {{"HTTPS_PROXY", "http://[::1]:3128"}},
                  "wss",
                  "relay.example",
                  "http://[::1]:3128"}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST(ProxyForTest, OnlyHttpProxiesAreUnderstood) {
  const auto lookup = [](const char* name) -> const char* {
    return std::string_view(name) == "HTTPS_PROXY" ? "socks5://proxy:1080" : nullptr;
  };
  const auto proxy = ProxyFor("wss", "relay.example", lookup);
  ASSERT_FALSE(proxy.has_value());
  EXPECT_EQ(proxy.error().Message(), "proxy \"socks5://...\": only http:// proxies are supported");
}

}  // namespace
}  // namespace common
