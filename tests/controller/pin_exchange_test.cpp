/*
 * Tests the local API's PIN handling. It covers splitting http and https URLs, the JSON bodies
 * exchanged with the token server and the local PIN endpoint, and ExchangePinForToken, which posts
 * the PIN to each listed token server in turn and returns the first token. Each test starts
 * TestHTTPServer instances with canned answers and checks both the result and the requests each
 * server saw. When every endpoint fails, the result is one error with the prefix "all token server
 * endpoints failed: " followed by the last endpoint's error. Further cases cover timeouts, TLS
 * certificate and name checks, IPv6 literals, proxies, keeping the PIN out of the log, ForwardPIN
 * to a local port, and IsPortInUse.
 */
#include "controller/local_api/pin_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "controller/base/errors.h"
#include "controller/base/log.h"
#include "controller/http_test_peer.h"
#include "controller/local_api/http_url.h"
#include "controller/local_api/pin_messages.h"
#include "support/log_catcher.h"
#include "support/scoped_environment.h"
#include "support/test_proxy.h"

namespace controller {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using tovra_test::Reply;
using tovra_test::SeenRequest;
using tovra_test::TestHTTPServer;

// Replaces the 10s default Timeout so timeout tests finish quickly; the expected error texts name
// it as 300ms.
constexpr auto kShortTimeout = std::chrono::milliseconds(300);

// Builds an answer that ignores the request and sends the same status and body every time. The
// third Reply field is false here, while the slow and silent servers below set it to true.
TestHTTPServer::Answer Always(int status, std::string body) {
  return [=](const SeenRequest&) { return Reply{status, body, false}; };
}

// --- URLs -------------------------------------------------------------------------------------

struct URLCase {
  std::string url;
  // Whether parsing should succeed; the remaining fields are only checked when it does.
  bool ok;
  bool tls;
  std::string host;
  std::string port;
  std::string target;
  // Expected Host header: the port is dropped when it is the scheme's default, as the https 443
  // and http 80 rows show, and an IPv6 host keeps its brackets.
  std::string hostHeader;
};

class ParseHTTPURLTest : public ::testing::TestWithParam<URLCase> {};

TEST_P(ParseHTTPURLTest, SplitsOrRefuses) {
  const URLCase& c = GetParam();
  auto url = ParseHTTPURL(c.url);
  ASSERT_EQ(url.has_value(), c.ok) << c.url;
  if (!c.ok) {
    // Every refused URL must fail with the ErrInvalid kind.
    EXPECT_TRUE(common::Is(url.error(), ErrInvalid)) << url.error().Message();
    return;
  }
  EXPECT_EQ(url->TLS, c.tls);
  EXPECT_EQ(url->Host, c.host);
  EXPECT_EQ(url->Port, c.port);
  EXPECT_EQ(url->Target, c.target);
  EXPECT_EQ(url->HostHeader(), c.hostHeader);
}

// The rows cover: an upper-case scheme, default ports 443 and 80, an IPv6 host whose brackets are
// stripped from Host, a query kept in Target while the fragment is dropped, and an empty path
// becoming "/". Refusals cover another scheme, a missing scheme, an empty host, user info, an
// out-of-range port, a non-numeric port and an unclosed bracket.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseHTTPURLTest,
    ::testing::Values(URLCase{"https://tokens.example.invalid/api/x", true, true,
                              "tokens.example.invalid", "443", "/api/x", "tokens.example.invalid"},
                      URLCase{"HTTP://h:8080", true, false, "h", "8080", "/", "h:8080"},
                      URLCase{"http://[::1]:9/x?y=1#frag", true, false, "::1", "9", "/x?y=1",
                              "[::1]:9"},
                      URLCase{"http://h?q", true, false, "h", "80", "/?q", "h"},
                      URLCase{"https://h:443/", true, true, "h", "443", "/", "h"},
                      URLCase{"ftp://h/", false, false, "", "", "", ""},
                      URLCase{"h/path", false, false, "", "", "", ""},
                      URLCase{"http://:80/", false, false, "", "", "", ""},
                      URLCase{"http://user@h/", false, false, "", "", "", ""},
                      URLCase{"http://h:99999/", false, false, "", "", "", ""},
                      URLCase{"http://h:8x/", false, false, "", "", "", ""},
                      URLCase{"http://[::1/", false, false, "", "", "", ""}));

// --- JSON bodies ------------------------------------------------------------------------------

struct DecodeCase {
  std::string body;
  bool ok;
  std::string pin;
};

class DecodePinRequestTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodePinRequestTest, MatchesKeyWithoutCase) {
  const DecodeCase& c = GetParam();
  auto pin = DecodePinRequest(c.body);
  ASSERT_EQ(pin.has_value(), c.ok) << c.body;
  if (c.ok) {
    EXPECT_EQ(*pin, c.pin);
  }
}

// The key pin is matched in any case, and the later of two spellings wins ("b"). A missing key, a
// null value or a null body give an empty PIN. A non-string pin, a non-object body, non-JSON, an
// empty body or truncated JSON fail.
INSTANTIATE_TEST_SUITE_P(
    Table, DecodePinRequestTest,
    ::testing::Values(DecodeCase{R"({"pin":"1234"})", true, "1234"},
                      DecodeCase{R"({"PIN":"1234"})", true, "1234"},
                      DecodeCase{R"({"Pin":"a","pin":"b"})", true, "b"},
                      DecodeCase{R"({"pin":"x","other":[1,2]})", true, "x"},
                      DecodeCase{R"({})", true, ""}, DecodeCase{R"({"pin":null})", true, ""},
                      DecodeCase{"null", true, ""}, DecodeCase{R"({"pin":5})", false, ""},
                      DecodeCase{R"(["pin"])", false, ""}, DecodeCase{"not json", false, ""},
                      DecodeCase{"", false, ""}, DecodeCase{R"({"pin":"1")", false, ""}));

// The token server request uses the key PIN in capitals, while the local pin endpoint uses
// lower-case pin. A quote inside the PIN is escaped as JSON.
TEST(PinMessagesTest, EncodesTheServersKeys) {
  EXPECT_EQ(EncodeTokenRequest("12\"34"), R"({"PIN":"12\"34"})");
  EXPECT_EQ(EncodePinRequest("1234"), R"({"pin":"1234"})");
  auto token = DecodeTokenResponse(R"({"Token":"abc"})");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "abc");
}

// --- One endpoint's answers -------------------------------------------------------------------

struct AnswerCase {
  std::string name;
  int status;
  std::string body;
  std::string token;     // expected token, or empty for a failure
  std::string errorEnd;  // expected error text after "all token server endpoints failed: "
  // The error kind the failure must match through common::Is; it is nullptr for success rows,
  // where it is not read.
  const common::Error* cause;
};

class TokenAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(TokenAnswerTest, TurnsAnswerIntoTokenOrError) {
  const AnswerCase& c = GetParam();
  // Each row gets a new server, so the single-request check below counts only this exchange.
  TestHTTPServer server(Always(c.status, c.body));
  const std::string url = server.URL();

  auto token = ExchangePinForToken({url}, "4711");

  const auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  // The exchange posts the PIN as JSON to this path on the endpoint.
  EXPECT_EQ(seen[0].Target, "/api/remote-access/pinwarden/connection-details");
  EXPECT_EQ(seen[0].ContentType, "application/json");
  EXPECT_EQ(seen[0].Body, R"({"PIN":"4711"})");
  // The Host header carries the port because the test server is not on a default port.
  EXPECT_EQ(seen[0].Host, "127.0.0.1:" + std::to_string(server.Port()));
  if (!c.token.empty()) {
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, c.token);
    return;
  }
  ASSERT_FALSE(token.has_value());
  std::string expected = c.errorEnd;
  // Expected texts that name the endpoint use the {url} placeholder (5 characters), which is
  // replaced here by this server's URL.
  if (const auto at = expected.find("{url}"); at != std::string::npos) {
    expected.replace(at, 5, url);
  }
  EXPECT_THAT(token.error().Message(),
              StartsWith("all token server endpoints failed: " + expected));
  EXPECT_TRUE(common::Is(token.error(), *c.cause));
}

// A 200 with a token key in any case succeeds. A non-200 status gives ErrInvalidResponse, with the
// trimmed body as the message, or the status when the body is blank. A 200 without a usable string
// token gives ErrInvalid.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenAnswerTest,
    ::testing::Values(
        AnswerCase{"Token", 200, R"({"token":"eyJ.abc.def"})", "eyJ.abc.def", "", nullptr},
        AnswerCase{"TokenKeyAnyCase", 200, R"({"TOKEN":"t1","extra":1})", "t1", "", nullptr},
        AnswerCase{"UnauthorizedWithText", 401, "  wrong PIN \n", "", "wrong PIN: invalid response",
                   &ErrInvalidResponse},
        AnswerCase{"ServerErrorEmpty", 500, "", "", "server returned status 500: invalid response",
                   &ErrInvalidResponse},
        AnswerCase{"ServerErrorBlank", 503, " \r\n", "",
                   "server returned status 503: invalid response", &ErrInvalidResponse},
        AnswerCase{"NoToken", 200, R"({"other":"x"})", "",
                   "received empty token from server {url}: invalid", &ErrInvalid},
        AnswerCase{"EmptyToken", 200, R"({"token":""})", "",
                   "received empty token from server {url}: invalid", &ErrInvalid},
        AnswerCase{"NotJSON", 200, "<html>", "", "parse response JSON from {url}: ", &ErrInvalid},
        AnswerCase{"TokenNotText", 200, R"({"token":42})", "",
                   "parse response JSON from {url}: ", &ErrInvalid}),
    [](const auto& testCase) { return testCase.param.name; });

// --- Several endpoints, transport failures and the time limit ---------------------------------

TEST(ExchangePinForTokenTest, FallsThroughToTheNextEndpoint) {
  TestHTTPServer failing(Always(500, ""));
  TestHTTPServer working(Always(200, R"({"token":"second"})"));
  // FreePort gives a port with no listener, so an endpoint on it fails at connect.
  const int closedPort = tovra_test::FreePort();

  // The first three endpoints fail in turn, by an unsupported scheme, a refused connection and
  // status 500, before the fourth answers. Each server that listens is asked once.
  auto token = ExchangePinForToken(
      {"ftp://nowhere.invalid/x", "http://127.0.0.1:" + std::to_string(closedPort) + "/x",
       failing.URL(), working.URL()},
      "1");

  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "second");
  EXPECT_EQ(failing.Requests().size(), 1u);
  EXPECT_EQ(working.Requests().size(), 1u);
}

TEST(ExchangePinForTokenTest, StopsAtTheFirstToken) {
  TestHTTPServer first(Always(200, R"({"token":"first"})"));
  TestHTTPServer second(Always(200, R"({"token":"second"})"));
  auto token = ExchangePinForToken({first.URL(), second.URL()}, "1");
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(*token, "first");
  // Connections rather than Requests shows that the second server was never even connected to.
  EXPECT_EQ(second.Connections(), 0);
}

// Only the last endpoint's error is reported: the first endpoint's 401 is replaced by the second
// endpoint's connect failure.
TEST(ExchangePinForTokenTest, ReportsTheLastEndpointsError) {
  TestHTTPServer unauthorized(Always(401, "expired PIN"));
  const std::string refused = "http://127.0.0.1:" + std::to_string(tovra_test::FreePort()) + "/api";
  auto token = ExchangePinForToken({unauthorized.URL(), refused}, "1");
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().Message(),
              StartsWith("all token server endpoints failed: failed to send HTTP request to " +
                         refused + ": connect: "));
}

TEST(ExchangePinForTokenTest, AnswerCutOffInItsBodyIsAReadFailure) {
  // The fourth Reply field makes the answer end inside its body. The client must report this as a
  // body read failure, not as bad JSON, and still move on to the next endpoint.
  TestHTTPServer cut([](const SeenRequest&) { return Reply{200, R"({"tok)", false, true}; });
  TestHTTPServer working(Always(200, R"({"token":"whole"})"));

  auto alone = ExchangePinForToken({cut.URL()}, "1");
  ASSERT_FALSE(alone.has_value());
  EXPECT_THAT(alone.error().Message(),
              StartsWith("all token server endpoints failed: read response body from " + cut.URL() +
                         ": read body: "));

  auto token = ExchangePinForToken({cut.URL(), working.URL()}, "1");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "whole");
}

TEST(ExchangePinForTokenTest, RefusesABadURL) {
  // A URL without a scheme fails while the request is built, before any connection, and keeps the
  // ErrInvalid kind through the wrapping.
  auto token = ExchangePinForToken({"tokens.invalid/no-scheme"}, "1");
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().Message(),
              StartsWith("all token server endpoints failed: new http request to "
                         "tokens.invalid/no-scheme: "));
  EXPECT_TRUE(common::Is(token.error(), ErrInvalid));
}

TEST(ExchangePinForTokenTest, NoEndpointsIsAnErrorNotACrash) {
  // An empty endpoint list still returns the summary error rather than failing in some other way.
  auto token = ExchangePinForToken({}, "1");
  ASSERT_FALSE(token.has_value());
  EXPECT_THAT(token.error().Message(), StartsWith("all token server endpoints failed: "));
}

TEST(ExchangePinForTokenTest, SlowEndpointCountsAsFailedAndTheNextIsTried) {
  // With the third Reply field set to true, this server takes the request but never answers.
  TestHTTPServer slow([](const SeenRequest&) { return Reply{200, "", true}; });
  TestHTTPServer working(Always(200, R"({"token":"after-slow"})"));
  TokenExchangeOptions options;
  EXPECT_EQ(options.Timeout, std::chrono::seconds(10)) << "the product's limit, shortened here";
  options.Timeout = kShortTimeout;

  // Both calls are timed together. Each wait must end at the 300ms option; with the 10s default
  // the two would take 20s and break the 2s bound.
  const auto start = std::chrono::steady_clock::now();
  auto alone = ExchangePinForToken({slow.URL()}, "1", options);
  auto token = ExchangePinForToken({slow.URL(), working.URL()}, "1", options);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(alone.has_value());
  EXPECT_EQ(alone.error().Message(),
            "all token server endpoints failed: failed to send HTTP "
            "request to " +
                slow.URL() + ": read response: request timed out after 300ms");
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "after-slow");
  EXPECT_LT(elapsed, std::chrono::seconds(2));
}

TEST(ExchangePinForTokenTest, PinNeverReachesTheLog) {
  // A PIN unlikely to appear in the log by chance, so finding it there means it was logged.
  const std::string pin = "90817263";
  TestHTTPServer refusing(Always(403, "no"));
  TestHTTPServer working(Always(200, R"({"token":"t"})"));
  test_support::LogCatcher log(Log());

  ASSERT_TRUE(ExchangePinForToken({refusing.URL(), working.URL()}, pin).has_value());

  const std::string text = log.Text();
  EXPECT_THAT(text, HasSubstr("Trying to get token from server: " + refusing.URL()));
  EXPECT_THAT(text, HasSubstr(working.URL()));
  // The URLs must be logged, but the PIN, which was sent in both request bodies, must not.
  EXPECT_EQ(text.find(pin), std::string::npos) << text;
}

// --- TLS --------------------------------------------------------------------------------------

struct TLSCase {
  std::string name;
  std::string subjectAltName;
  std::string host;  // host name the client uses
  bool trusted;      // the client has the test's authority as a trust anchor
  bool accepted;
  std::string serverName;  // SNI the server should see when accepted
};

class TokenTLSTest : public ::testing::TestWithParam<TLSCase> {};

TEST_P(TokenTLSTest, VerifiesCertificateAndName) {
  const TLSCase& c = GetParam();
  // A test certificate authority; the server presents a certificate from it issued for the row's
  // subjectAltName.
  const test_support::TestAuthority authority;
  TestHTTPServer server(Always(200, R"({"token":"over-tls"})"), authority.Issue(c.subjectAltName));
  TokenExchangeOptions options;
  // Verification can only succeed when ExtraCAPEM holds the authority's certificate; otherwise the
  // handshake fails with certificate verify failed.
  if (c.trusted) options.ExtraCAPEM = authority.CertPEM();

  auto token = ExchangePinForToken({server.URL(c.host)}, "1", options);

  if (!c.accepted) {
    ASSERT_FALSE(token.has_value());
    EXPECT_THAT(token.error().Message(),
                StartsWith("all token server endpoints failed: failed to send HTTP request to " +
                           server.URL(c.host) + ": TLS handshake: "));
    EXPECT_THAT(token.error().Message(), HasSubstr("certificate verify failed"));
    // After a failed handshake, no HTTP request reaches the server.
    EXPECT_TRUE(server.Requests().empty());
    return;
  }
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  EXPECT_EQ(*token, "over-tls");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].ServerName, c.serverName);
}

// SNI is sent for a DNS name but not for an IP address, as the empty serverName in the
// TrustedAddress row shows. A trusted certificate issued for another name or another address is
// still refused.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenTLSTest,
    ::testing::Values(
        TLSCase{"UnknownAuthorityRefused", "IP:127.0.0.1", "127.0.0.1", false, false, ""},
        TLSCase{"TrustedAddress", "IP:127.0.0.1", "127.0.0.1", true, true, ""},
        TLSCase{"TrustedNameSendsSNI", "DNS:localhost", "localhost", true, true, "localhost"},
        TLSCase{"TrustedButIssuedForAnotherName", "DNS:tokens.other.invalid", "localhost", true,
                false, ""},
        TLSCase{"TrustedButIssuedForAnotherAddress", "IP:127.0.0.2", "127.0.0.1", true, false, ""}),
    [](const auto& testCase) { return testCase.param.name; });

// A token server reached by an IPv6 literal, in the clear and over TLS.
TEST(TokenIPv6Test, TokenServerAtAnIPv6LiteralAnswers) {
  const test_support::TestAuthority authority;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::optional<test_support::CertificateAndKey> certificate;
    // The subjectAltName for the IPv6 loopback, matching the [::1] host the client uses.
    if (tls) certificate = authority.Issue("IP:::1");
    TestHTTPServer server(Always(200, R"({"token":"over-ipv6"})"), certificate, true);
    TokenExchangeOptions options;
    options.ExtraCAPEM = authority.CertPEM();
    // The URL host is bracketed, and the expected Host header keeps the brackets before the port.
    auto token = ExchangePinForToken({server.URL("[::1]")}, "1", options);
    ASSERT_TRUE(token.has_value()) << token.error().Message();
    EXPECT_EQ(*token, "over-ipv6");
    ASSERT_EQ(server.Requests().size(), 1u);
    EXPECT_EQ(server.Requests()[0].Host, "[::1]:" + std::to_string(server.Port()));
  }
}

// The token server behind an office proxy that alone can resolve its name, in the clear and
// over TLS (both through the proxy's tunnel).
TEST(TokenProxyTest, TokenServerThatOnlyTheProxyCanResolveAnswersThroughIt) {
  if (!test_support::TestProxy::Available()) GTEST_SKIP() << "needs root and tinyproxy";
  constexpr const char* kName = "tokens.through-proxy.invalid";
  // Only the proxy resolves kName, so a token can only arrive if the client sends both the http
  // and the https request through it.
  test_support::TestProxy proxy({.Names = {kName}});
  ASSERT_TRUE(proxy.Ready()) << proxy.Log();
  test_support::ScopedEnvironment environment;
  // Both variables are set so that each scheme goes through the proxy.
  environment.Set("HTTP_PROXY", proxy.URL());
  environment.Set("HTTPS_PROXY", proxy.URL());
  const test_support::TestAuthority authority;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    std::optional<test_support::CertificateAndKey> certificate;
    if (tls) certificate = authority.Issue(std::string("DNS:") + kName);
    TestHTTPServer server(Always(200, R"({"token":"via-proxy"})"), certificate);
    TokenExchangeOptions options;
    options.ExtraCAPEM = authority.CertPEM();
    auto token = ExchangePinForToken({server.URL(kName)}, "1", options);
    ASSERT_TRUE(token.has_value()) << token.error().Message() << proxy.Log();
    EXPECT_EQ(*token, "via-proxy");
    ASSERT_EQ(server.Requests().size(), 1u);
    // The Host header carries the name rather than an address, because the proxy did the
    // resolving.
    EXPECT_EQ(server.Requests()[0].Host, std::string(kName) + ":" + std::to_string(server.Port()));
  }
}

// --- Forwarding and probing -------------------------------------------------------------------

TEST(ForwardPINTest, PostsThePinAsJSON) {
  TestHTTPServer api(Always(200, R"({"success": true})"));
  ASSERT_TRUE(ForwardPIN("5566", api.Port()).has_value());
  const auto seen = api.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/api/pin");
  EXPECT_EQ(seen[0].ContentType, "application/json");
  EXPECT_EQ(seen[0].Host, "127.0.0.1:" + std::to_string(api.Port()));
  // The forwarded request carries no Origin header.
  EXPECT_FALSE(seen[0].HasOrigin);
  EXPECT_EQ(seen[0].Body, R"({"pin":"5566"})");
}

TEST(ForwardPINTest, RefusedPinIsAnInvalidResponse) {
  TestHTTPServer api(Always(400, "PIN is required\n"));
  auto forwarded = ForwardPIN("x", api.Port());
  ASSERT_FALSE(forwarded.has_value());
  // A non-200 answer gives ErrInvalidResponse, with the status code and not the body text in the
  // message.
  EXPECT_EQ(forwarded.error().Message(), "PIN forwarding - status code: 400: invalid response");
  EXPECT_TRUE(common::Is(forwarded.error(), ErrInvalidResponse));
}

TEST(ForwardPINTest, NoAnswerInTimeIsASendFailure) {
  TestHTTPServer silent([](const SeenRequest&) { return Reply{200, "", true}; });
  // The third argument shortens ForwardPIN's wait to 300ms.
  auto forwarded = ForwardPIN("x", silent.Port(), kShortTimeout);
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_EQ(forwarded.error().Message(),
            "send PIN request: read response: request timed out after 300ms");

  // A port with no listener fails at connect.
  auto nobody = ForwardPIN("x", tovra_test::FreePort());
  ASSERT_FALSE(nobody.has_value());
  EXPECT_THAT(nobody.error().Message(), StartsWith("send PIN request: connect: "));
}

// Another user's program that took the port first (a shared office machine) gets nothing.
TEST(ForwardPINTest, ListenerOfAnotherUserGetsNothing) {
  if (!tovra_test::CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and python3";
  // Starts a helper that runs as another user, listens on a port and reports its number, then
  // later reports how many bytes it received.
  tovra_test::ForeignProgram squatter("listen");
  const int port = squatter.ReadNumber();
  ASSERT_GT(port, 0);
  const auto forwarded = ForwardPIN("4711", port);
  ASSERT_FALSE(forwarded.has_value());
  // ForwardPIN refuses a listener owned by another uid, and the squatter's byte count of 0 shows
  // that nothing was sent to it.
  EXPECT_EQ(forwarded.error().Message(),
            fmt::format("the program on 127.0.0.1:{} belongs to another user (uid 65534); the PIN "
                        "is not handed to it",
                        port));
  EXPECT_EQ(squatter.ReadNumber(), 0) << "bytes the squatter received";
}

TEST(IsPortInUseTest, SeesAListenerAndOnlyThat) {
  TestHTTPServer listener(Always(200, ""));
  EXPECT_TRUE(IsPortInUse(listener.Port()));
  EXPECT_FALSE(IsPortInUse(tovra_test::FreePort()));
  // Port 0 and a port above 65535 are reported as not in use.
  EXPECT_FALSE(IsPortInUse(0));
  EXPECT_FALSE(IsPortInUse(70000));
}

}  // namespace
}  // namespace controller
