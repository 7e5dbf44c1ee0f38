// The relay behind an office proxy: a real tinyproxy that alone can resolve the relay's name, so
// that a connection shows the proxy was used.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_catcher.h"
#include "support/scoped_environment.h"
#include "support/test_proxy.h"
#include "wss_client/client_harness.h"

namespace wss_client {
namespace {

using namespace std::chrono;
using test_support::LogCatcher;
using testing::Harness;
using ::testing::HasSubstr;
using testing::TestParams;

constexpr const char* kRelayName = "relay.through-proxy.invalid";

class ClientProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::TestProxy::Available()) GTEST_SKIP() << "needs root and tinyproxy";
  }

  // A TLS relay whose certificate names kRelayName, trusted by the client.
  Harness RelayByName() {
    ClientParams params = TestParams();
    params.ExtraCAPEM = authority_.CertPEM();
    return Harness({.TLS = true, .Certificate = authority_.Issue(std::string("DNS:") + kRelayName)},
                   params, kRelayName);
  }

  std::string FailureOf(LogCatcher& logs) {
    if (!logs.WaitFor("wssclient", "WSS client failed to connect", test_support::kEventLimit))
      return "(no failure)";
    return logs.WithMessage("wssclient", "WSS client failed to connect")[0]["error"]
        .get<std::string>();
  }

  test_support::TestAuthority authority_;
  test_support::ScopedEnvironment environment_;
};

TEST_F(ClientProxyTest, RelayThatOnlyTheProxyCanResolveIsReachedThroughIt) {
  test_support::TestProxy proxy({.Names = {kRelayName}});
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  environment_.Set("HTTPS_PROXY", proxy.URL());
  Harness h = RelayByName();
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected()) << proxy.Log();
  ASSERT_EQ(h.relay.Upgrades().size(), 1u);
  EXPECT_EQ(h.relay.Upgrades()[0].Header("Host"),
            std::string(kRelayName) + ":" + std::to_string(h.relay.Port()));
  EXPECT_THAT(proxy.Log(), HasSubstr(kRelayName));
}

// Credentials in the proxy's address are sent as Basic authentication and never logged.
TEST_F(ClientProxyTest, ProxyThatAsksForCredentialsGetsThemFromItsAddress) {
  test_support::TestProxy proxy({.Names = {kRelayName}, .User = "ada", .Password = "s3cret"});
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  {
    LogCatcher logs;
    environment_.Set("HTTPS_PROXY", proxy.URL());
    Harness h = RelayByName();
    ASSERT_TRUE(h.Connect());
    EXPECT_THAT(FailureOf(logs), HasSubstr("proxy " + proxy.URL() + ": CONNECT " + kRelayName +
                                           ":" + std::to_string(h.relay.Port()) + ": 407"));
    EXPECT_TRUE(h.relay.Upgrades().empty());
  }
  LogCatcher logs;
  // Percent-encoded, as an address may carry it.
  environment_.Set("HTTPS_PROXY", "http://ada:%733cret@127.0.0.1:" + std::to_string(proxy.Port()));
  Harness h = RelayByName();
  ASSERT_TRUE(h.Connect());
  ASSERT_TRUE(h.WaitConnected()) << proxy.Log();
  for (const auto& line : logs.Lines()) {
    EXPECT_EQ(line.dump().find("3cret"), std::string::npos) << "the password stays out of the log";
  }
}

TEST_F(ClientProxyTest, RefusalNamesTheProxyAndWhatItAnswered) {
  test_support::TestProxy proxy({.Names = {kRelayName}, .OnlyConnectPort = 1});
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  environment_.Set("HTTPS_PROXY", proxy.URL());
  LogCatcher logs;
  Harness h = RelayByName();
  ASSERT_TRUE(h.Connect());
  EXPECT_THAT(FailureOf(logs), HasSubstr("proxy " + proxy.URL() + ": CONNECT " + kRelayName + ":" +
                                         std::to_string(h.relay.Port()) + ": 403"));
  EXPECT_EQ(h.client->GetConnectionState(), kStateConnecting) << "it keeps trying, backing off";
}

// A host in NO_PROXY is dialled directly: here its name is one only the proxy knows, so the
// dial fails at the name, and the proxy sees nothing.
TEST_F(ClientProxyTest, HostInNoProxyIsDialledDirectly) {
  test_support::TestProxy proxy({.Names = {kRelayName}});
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  environment_.Set("HTTPS_PROXY", proxy.URL());
  environment_.Set("NO_PROXY", "tokens.example.invalid, .through-proxy.invalid");
  LogCatcher logs;
  Harness h = RelayByName();
  ASSERT_TRUE(h.Connect());
  const std::string failure = FailureOf(logs);
  EXPECT_THAT(failure, ::testing::StartsWith(std::string("dial tcp ") + kRelayName));
  EXPECT_THAT(proxy.Log(), ::testing::Not(HasSubstr(kRelayName)));
}

}  // namespace
}  // namespace wss_client
