/*
 * Drives the local API component end to end over real sockets, checking the status, body and
 * headers it returns. A fixture starts the component on a free port with a RecordingConnector,
 * which turns PINs into tokens through a stub token server and records each token it is asked to
 * hold. Table suites cover routing, PIN bodies, logging of the background exchange, and the host,
 * origin and content-type guard. Other tests cover one exchange at a time, body and read limits,
 * Stop, and how InitInstance makes a copy primary or has it forward its PIN. The connector's
 * mutex-guarded list is how tests see work that runs after the HTTP answer.
 */
#include "controller/local_api/api_component.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/latch.h"
#include "controller/base/log.h"
#include "controller/http_test_peer.h"
#include "controller/local_api/instance.h"
#include "controller/local_api/pin_exchange.h"
#include "lifecyclemanager/lifecycle_manager.h"
#include "support/log_catcher.h"

namespace controller {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using tovra_test::RawConnection;
using tovra_test::Reply;
using tovra_test::RoundTrip;
using tovra_test::SeenRequest;
using tovra_test::TestHTTPServer;
namespace http = tovra_test::http;

// kWait bounds every poll and condition wait, so a failing test ends instead of hanging.
// kShortLimit is small enough that its effect shows well inside the 2 s checks below.
constexpr auto kWait = std::chrono::seconds(5);
constexpr auto kShortLimit = std::chrono::milliseconds(300);

// A token server that knows every PIN except 40404 and issues "tok-<PIN>".
Reply IssueToken(const SeenRequest& request) {
  // value("PIN", "") yields an empty PIN when the key is absent. The API must therefore send the
  // upper-case key: a body {"pin":"4711"} still produces tok-4711.
  const std::string pin = nlohmann::json::parse(request.Body).value("PIN", "");
  // The NoAnswerInTime case below sets the third Reply field, and the forwarder then times out.
  // Here it stays false so the answer arrives.
  if (pin == "40404") return Reply{401, "unknown PIN", false};
  return Reply{200, nlohmann::json{{"token", "tok-" + pin}}.dump(), false};
}

// The controller's side of a forwarded PIN: a real exchange with the token server, and a record
// of the tokens it holds for the user's answer. The token for the PIN 50505 cannot be held.
class RecordingConnector : public PinConnector {
 public:
  explicit RecordingConnector(std::string endpoint) : endpoint_(std::move(endpoint)) {}

  common::Result<std::string> GetToken(const std::string& pin) override {
    // This is a real HTTP exchange with the stub. For 40404 it fails, and the hold step is never
    // reached, which is why UnknownPin expects 0 holds.
    return ExchangePinForToken({endpoint_}, pin);
  }

  common::Status HoldForConfirmation(const std::string& token) override {
    std::lock_guard guard(mu_);
    // The token is recorded before the failure check, so 50505 is still counted; NotHeld expects 1
    // hold although the hold fails.
    held_.push_back(token);
    // Notifying under the lock wakes any WaitForHolds caller, which re-checks the count.
    changed_.notify_all();
    if (token == "tok-50505") return common::Fail(common::Error("too many wait"));
    return common::Ok();
  }

  // Waits until n tokens were handed over to be held and returns them.
  std::vector<std::string> WaitForHolds(std::size_t n) {
    std::unique_lock lock(mu_);
    // After kWait the wait gives up, so the returned copy may hold fewer than n tokens. With n = 0
    // it returns at once, which only snapshots holds already made.
    changed_.wait_for(lock, kWait, [&] { return held_.size() >= n; });
    return held_;
  }

 private:
  std::string endpoint_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> held_;
};

// Polls the captured log every 10 ms until kWait passes. This is needed because the PIN exchange
// logs from background work after the HTTP answer has already gone out.
bool WaitForText(const test_support::LogCatcher& log, const std::string& text) {
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (std::chrono::steady_clock::now() < until) {
    if (log.Text().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class APIComponentTest : public ::testing::Test {
 protected:
  // An ASSERT inside this void helper returns only from the helper. The calling test still runs on
  // but is marked failed.
  void StartAPI(APILimits limits = {}) {
    api_ = NewAPIComponent(port_, connector_, kAPIComponentName, limits);
    ASSERT_TRUE(api_->Start().has_value());
    ASSERT_TRUE(api_->IsRunning());
  }

  http::request<http::string_body> Pin(const std::string& body) {
    return tovra_test::Request(http::verb::post, "/api/pin", port_, body);
  }

  // Members initialise in declaration order. tokens_ must come first so its URL exists when
  // connector_ is built.
  TestHTTPServer tokens_{IssueToken};
  std::shared_ptr<RecordingConnector> connector_ =
      std::make_shared<RecordingConnector>(tokens_.URL());
  // The same port_ serves as the API's port and as the Host port in every request built here.
  int port_ = tovra_test::FreePort();
  // Stays null until StartAPI or the test assigns it. Releasing the last reference stops the
  // server, as StartsAgainAfterStopAndStopsWhenDestroyed shows.
  std::shared_ptr<APIComponent> api_;
};

// --- Routes -----------------------------------------------------------------------------------

struct RouteCase {
  std::string name;
  http::verb method;
  std::string target;
  int status;
  std::string body;
  // The expected Allow header; it is empty where no Allow header should be sent.
  std::string allow;
};

class APIRouteTest : public APIComponentTest, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(APIRouteTest, AnswersByPathAndMethod) {
  const RouteCase& c = GetParam();
  StartAPI();
  const auto answer = RoundTrip(port_, tovra_test::Request(c.method, c.target, port_));
  EXPECT_EQ(answer.Status, c.status);
  EXPECT_EQ(answer.Body, c.body);
  EXPECT_EQ(answer.Allow, c.allow);
}

// Each 405 names the single allowed method in Allow. A query string does not affect path matching,
// and unknown paths, root included, get 404 whatever the method. The name lambda makes each case
// name the test suffix, so names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, APIRouteTest,
    ::testing::Values(
        RouteCase{"Ping", http::verb::get, "/api/ping", 200, "pong", ""},
        RouteCase{"PingWithQuery", http::verb::get, "/api/ping?x=1", 200, "pong", ""},
        RouteCase{"PostPing", http::verb::post, "/api/ping", 405, "Method Not Allowed\n", "GET"},
        RouteCase{"GetPin", http::verb::get, "/api/pin", 405, "Method Not Allowed\n", "POST"},
        RouteCase{"DeleteStatus", http::verb::delete_, "/api/status", 405, "Method Not Allowed\n",
                  "GET"},
        RouteCase{"Unknown", http::verb::get, "/api/unknown", 404, "404 page not found\n", ""},
        RouteCase{"Root", http::verb::post, "/", 404, "404 page not found\n", ""}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(APIComponentTest, StatusIsExactJSON) {
  StartAPI();
  const auto answer = RoundTrip(port_, tovra_test::Request(http::verb::get, "/api/status", port_));
  EXPECT_EQ(answer.Status, 200);
  EXPECT_EQ(answer.ContentType, "application/json");
  // The body is compared byte for byte: key order, the absence of spaces and the trailing newline
  // all count. With port 40123 it is {"name":"API-Server","port":40123,"running":true} followed by
  // a newline.
  EXPECT_EQ(answer.Body, R"({"name":"API-Server","port":)" + std::to_string(port_) +
                             R"(,"running":true})"
                             "\n");
}

TEST_F(APIComponentTest, ServesSeveralRequestsOnOneConnection) {
  StartAPI();
  RawConnection connection(port_);
  // Three requests on one socket, each answered with KeepAlive set, show that the connection stays
  // open between requests.
  for (int i = 0; i < 3; ++i) {
    connection.Send(tovra_test::Request(http::verb::get, "/api/ping", port_));
    const auto answer = connection.Read();
    EXPECT_EQ(answer.Body, "pong");
    EXPECT_TRUE(answer.KeepAlive);
  }
}

// A program of another local user cannot make this copy connect to a bus of its choosing.
TEST_F(APIComponentTest, PinFromAnotherUserIsRefused) {
  // The helper has to run as uid 65534, so the test is skipped where that cannot be arranged.
  if (!tovra_test::CanRunAsNobody()) GTEST_SKIP() << "needs root, setpriv and python3";
  // The catcher is made before StartAPI so it sees lines logged while the request is served.
  const test_support::LogCatcher log(Log());
  StartAPI();
  tovra_test::ForeignProgram client("post " + std::to_string(port_));
  EXPECT_EQ(client.ReadNumber(), 403);
  EXPECT_TRUE(WaitForText(log, "Forwarded PIN refused: it comes from another user (uid 65534)"));
  // WaitForHolds(0) returns at once, so this checks only holds recorded so far.
  EXPECT_TRUE(connector_->WaitForHolds(0).empty());
  // No request reached the token server, so the refusal happens before any exchange starts.
  EXPECT_TRUE(tokens_.Requests().empty()) << "the PIN was not exchanged";
}

// --- PIN bodies -------------------------------------------------------------------------------

struct PinCase {
  std::string name;
  std::string body;
  int status;
  std::string answer;
  std::string token;  // what the controller holds for the user's answer, when accepted
};

class APIPinTest : public APIComponentTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(APIPinTest, AnswersAndHoldsTheTokenInTheBackground) {
  const PinCase& c = GetParam();
  StartAPI();
  const auto answer = RoundTrip(port_, Pin(c.body));
  EXPECT_EQ(answer.Status, c.status);
  EXPECT_EQ(answer.Body, c.answer);
  // Rejected bodies stop here. Only accepted ones go on to check the hold made in the background.
  if (c.token.empty()) return;
  // 17 is the length of {"success": true}, the space included.
  EXPECT_EQ(answer.Body.size(), 17u);
  EXPECT_THAT(connector_->WaitForHolds(1), testing::ElementsAre(c.token));
}

// "pin" and "PIN" are both accepted, and extra keys are ignored. A body that is not JSON, or a PIN
// that is not a string, gives "Invalid request format". An empty or missing PIN gives "PIN is
// required".
INSTANTIATE_TEST_SUITE_P(
    Table, APIPinTest,
    ::testing::Values(
        PinCase{"Lower", R"({"pin":"4711"})", 200, R"({"success": true})", "tok-4711"},
        PinCase{"Upper", R"({"PIN":"0815","other":true})", 200, R"({"success": true})", "tok-0815"},
        PinCase{"NotJSON", "pin=4711", 400, "Invalid request format\n", ""},
        PinCase{"PinNotText", R"({"pin":4711})", 400, "Invalid request format\n", ""},
        PinCase{"EmptyPin", R"({"pin":""})", 400, "PIN is required\n", ""},
        PinCase{"NoPin", R"({"code":"4711"})", 400, "PIN is required\n", ""}),
    [](const auto& testCase) { return testCase.param.name; });

struct TaskCase {
  std::string name;
  std::string pin;
  std::string logLine;
  // How many tokens the connector is expected to have been asked to hold.
  std::size_t holds;
};

class APIPinTaskTest : public APIComponentTest, public ::testing::WithParamInterface<TaskCase> {};

TEST_P(APIPinTaskTest, LogsTheOutcomeWithoutThePin) {
  const TaskCase& c = GetParam();
  test_support::LogCatcher log(Log());
  StartAPI();
  // The 200 comes before the exchange, so the outcome can only be seen in the log.
  EXPECT_EQ(RoundTrip(port_, Pin(nlohmann::json{{"pin", c.pin}}.dump())).Status, 200);
  EXPECT_TRUE(WaitForText(log, c.logLine)) << log.Text();
  EXPECT_EQ(connector_->WaitForHolds(c.holds).size(), c.holds);
  EXPECT_THAT(log.Text(), HasSubstr("Received PIN from another instance"));
  // Tokens are "tok-" followed by the PIN, so this also shows the token is never logged. The
  // distinctive five-digit PINs keep accidental matches unlikely.
  EXPECT_EQ(log.Text().find(c.pin), std::string::npos) << log.Text();
}

// Held: the exchange and the hold both succeed, giving 1 hold. UnknownPin: the stub answers 401
// and nothing is held. NotHeld: the hold is recorded but fails, and it is logged as dropped.
INSTANTIATE_TEST_SUITE_P(
    Table, APIPinTaskTest,
    ::testing::Values(
        TaskCase{"Held", "73519",
                 "Forwarded PIN exchanged; the connection waits for the user's answer", 1},
        TaskCase{"UnknownPin", "40404", "Error getting token with PIN", 0},
        TaskCase{"NotHeld", "50505", "Forwarded PIN dropped", 1}),
    [](const auto& testCase) { return testCase.param.name; });

// A controller whose token exchange hangs until the test lets it go.
class HangingConnector : public PinConnector {
 public:
  // Opening entered_ tells the test the exchange has begun. Blocking on release_ then keeps the
  // API's one-exchange-at-a-time state set.
  common::Result<std::string> GetToken(const std::string& pin) override {
    entered_.Open();
    release_.Wait();
    return "tok-" + pin;
  }
  common::Status HoldForConfirmation(const std::string&) override { return common::Ok(); }

  common::Latch entered_;
  common::Latch release_;
};

// One forwarded PIN at a time: another caller gets 429 while an exchange runs, and is served
// once it has ended.
TEST_F(APIComponentTest, SecondPinWhileOneIsExchangedIsRefused) {
  auto hanging = std::make_shared<HangingConnector>();
  // The component is built here rather than through StartAPI, because the fixture's connector
  // would finish at once and never keep an exchange running.
  api_ = NewAPIComponent(port_, hanging, kAPIComponentName, {});
  ASSERT_TRUE(api_->Start().has_value());
  // The 200 arrives while GetToken is still blocked, which shows the exchange runs after the
  // answer is sent.
  ASSERT_EQ(RoundTrip(port_, Pin(R"({"pin":"1111"})")).Status, 200);
  // Without this wait, 2222 could arrive before the exchange starts and be accepted.
  ASSERT_TRUE(hanging->entered_.WaitFor(kWait));
  const auto refused = RoundTrip(port_, Pin(R"({"pin":"2222"})"));
  EXPECT_EQ(refused.Status, 429);
  EXPECT_EQ(refused.Body, "Too Many Requests: a forwarded PIN is already being exchanged\n");
  hanging->release_.Open();
  // The flag clears just after the exchange returns: ask until it has.
  int status = 429;
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (status == 429 && std::chrono::steady_clock::now() < until) {
    status = RoundTrip(port_, Pin(R"({"pin":"3333"})")).Status;
  }
  EXPECT_EQ(status, 200);
}

// --- What keeps web pages out -----------------------------------------------------------------

struct GuardCase {
  std::string name;
  http::verb method;
  std::string target;
  std::string host;  // "{port}" is replaced by the API's port
  std::string origin;
  std::string contentType;
  int status;
  std::string body;
};

class APIGuardTest : public APIComponentTest, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(APIGuardTest, RefusesForeignHostsOriginsAndNonJSON) {
  const GuardCase& c = GetParam();
  StartAPI();
  std::string host = c.host;
  // Replaces the six characters of {port}. With port 40123, "localhost:{port}" becomes
  // "localhost:40123".
  if (const auto at = host.find("{port}"); at != std::string::npos) {
    host.replace(at, 6, std::to_string(port_));
  }
  // Every case sends the same PIN body, even GETs, so only the method, path and headers vary.
  auto request = tovra_test::Request(c.method, c.target, port_, R"({"pin":"2468"})");
  request.set(http::field::host, host);
  if (!c.origin.empty()) request.set(http::field::origin, c.origin);
  // The header is set even when the value is empty. NoContentTypePin therefore sends an empty
  // Content-Type.
  request.set(http::field::content_type, c.contentType);

  const auto answer = RoundTrip(port_, std::move(request));
  EXPECT_EQ(answer.Status, c.status);
  EXPECT_EQ(answer.Body, c.body);

  // A PIN a second copy forwards afterwards is the only one that reaches the token server,
  // unless the request above was itself an accepted PIN; then the second waits for the first
  // exchange to end (one at a time), which it learns from a 429.
  const bool pinAccepted = c.target == "/api/pin" && c.status == 200;
  common::Status forwarded = ForwardPIN("1357", port_);
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (pinAccepted && !forwarded && std::chrono::steady_clock::now() < until) {
    // Any failure other than a 429 ends the test at this point.
    ASSERT_THAT(forwarded.error().Message(), HasSubstr("status code: 429"));
    forwarded = ForwardPIN("1357", port_);
  }
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().Message();
  // For JSONWithCharset, both 2468 and 1357 get held, so 2 are expected. In every other case only
  // 1357 is held, which shows refused requests never reach the exchange.
  ASSERT_EQ(connector_->WaitForHolds(pinAccepted ? 2 : 1).size(), pinAccepted ? 2u : 1u);
  EXPECT_EQ(tokens_.Requests().size(), pinAccepted ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, APIGuardTest,
    ::testing::Values(
        GuardCase{"RebindingHost", http::verb::get, "/api/status", "attacker.example:{port}", "",
                  "", 403, "Forbidden: host not allowed\n"},
        GuardCase{"OtherPort", http::verb::get, "/api/ping", "127.0.0.1:1", "", "", 403,
                  "Forbidden: host not allowed\n"},
        GuardCase{"HostWithoutPort", http::verb::get, "/api/ping", "localhost", "", "", 403,
                  "Forbidden: host not allowed\n"},
        GuardCase{"RebindingPin", http::verb::post, "/api/pin", "evil.example:{port}", "",
                  "application/json", 403, "Forbidden: host not allowed\n"},
        GuardCase{"LocalhostName", http::verb::get, "/api/ping", "LocalHost:{port}", "", "", 200,
                  "pong"},
        GuardCase{"CrossSitePin", http::verb::post, "/api/pin", "127.0.0.1:{port}",
                  "https://attacker.example", "application/json", 403,
                  "Forbidden: cross-origin requests are not allowed\n"},
        GuardCase{"TextPlainPin", http::verb::post, "/api/pin", "127.0.0.1:{port}", "",
                  "text/plain", 403, "Forbidden: Content-Type must be application/json\n"},
        GuardCase{"FormPin", http::verb::post, "/api/pin", "127.0.0.1:{port}", "",
                  "application/x-www-form-urlencoded", 403,
                  "Forbidden: Content-Type must be application/json\n"},
        GuardCase{"NoContentTypePin", http::verb::post, "/api/pin", "127.0.0.1:{port}", "", "", 403,
                  "Forbidden: Content-Type must be application/json\n"},
        GuardCase{"JSONWithCharset", http::verb::post, "/api/pin", "localhost:{port}", "",
                  "Application/JSON; charset=utf-8", 200, R"({"success": true})"}),
    [](const auto& testCase) { return testCase.param.name; });

TEST_F(APIComponentTest, RequestWithoutHostIsRefused) {
  StartAPI();
  RawConnection connection(port_);
  // HTTP/1.0 allows leaving out Host, but the guard refuses the request anyway.
  connection.SendBytes("GET /api/ping HTTP/1.0\r\n\r\n");
  const auto answer = connection.Read();
  EXPECT_EQ(answer.Status, 403);
}

TEST_F(APIComponentTest, HugeBodyIsRefusedUnread) {
  StartAPI();
  // A 1 MiB body is over the default limit; it is refused with 413 and its text.
  const auto answer = RoundTrip(port_, Pin(std::string(1024 * 1024, 'x')));
  EXPECT_EQ(answer.Status, 413);
  EXPECT_EQ(answer.Body, "Request body too large\n");
}

// --- Limits and lifecycle ---------------------------------------------------------------------

TEST_F(APIComponentTest, SilentClientIsCutOffAfterTheReadLimit) {
  // The first two limits are set to 300 ms. The headers are left unfinished, so the server waits
  // for more that never comes.
  StartAPI(APILimits{kShortLimit, kShortLimit, std::chrono::seconds(5), 4096});
  RawConnection connection(port_);
  connection.SendBytes("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(connection.ClosedByPeerWithin(std::chrono::seconds(3)));
  // Ending in under 2 s shows that the 300 ms limit closed the connection, not the 5 s field or
  // the 3 s wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST_F(APIComponentTest, StopClosesIdleConnectionsAndFinishesOpenRequests) {
  StartAPI();
  RawConnection idle(port_);
  idle.Send(tovra_test::Request(http::verb::get, "/api/ping", port_));
  ASSERT_EQ(idle.Read().Body, "pong");
  RawConnection busy(port_);
  busy.Send(tovra_test::Request(http::verb::get, "/api/ping", port_));
  ASSERT_EQ(busy.Read().Body, "pong");
  const std::string body = R"({"pin":"97531"})";
  // Sends the headers and 3 of the body's 15 bytes, leaving the request part-read when Stop
  // begins.
  busy.SendBytes("POST /api/pin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                 "\r\nContent-Type: application/json\r\nContent-Length: " +
                 std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 3));
  // Let the server read the part sent so far.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Stop runs on another thread because it blocks until the part-read request is finished.
  auto stopped = std::async(std::launch::async, [this] { return api_->Stop(); });
  EXPECT_TRUE(idle.ClosedByPeerWithin(std::chrono::seconds(3)));
  // A timeout after 100 ms shows Stop is still waiting while the idle connection has already been
  // closed.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "Stop must wait for the request in progress";

  busy.SendBytes(body.substr(3));
  const auto answer = busy.Read();
  EXPECT_EQ(answer.Status, 200);
  // Answers given during shutdown say the connection will close.
  EXPECT_FALSE(answer.KeepAlive);
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(stopped.get().has_value());
  EXPECT_FALSE(api_->IsRunning());
  EXPECT_FALSE(IsPortInUse(port_));
  // The held token shows the PIN sent during Stop was still exchanged.
  EXPECT_EQ(connector_->WaitForHolds(1).size(), 1u);
}

TEST_F(APIComponentTest, StopGivesUpAfterItsLimitAndCanBeRetried) {
  // Long read limits keep the unfinished request alive, while the 300 ms third limit bounds Stop.
  StartAPI(APILimits{std::chrono::seconds(10), std::chrono::seconds(10), kShortLimit, 4096});
  auto busy = std::make_unique<RawConnection>(port_);
  busy->SendBytes("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  auto first = api_->Stop();
  // A Stop that runs out of time returns an error naming the limit and leaves the component
  // running, so it can be retried.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(),
            "error shutting down API server: connections still open after 300ms");
  EXPECT_TRUE(api_->IsRunning());

  // Closing the client ends the pending request, and the second Stop then succeeds.
  busy.reset();
  EXPECT_TRUE(api_->Stop().has_value());
  EXPECT_FALSE(api_->IsRunning());
}

TEST_F(APIComponentTest, TakenPortIsLoggedAndStartStillSucceeds) {
  TestHTTPServer other([](const SeenRequest&) { return Reply{200, "", false}; });
  test_support::LogCatcher log(Log());
  // The port is already taken by another server. Start still reports success, and the bind error
  // and port appear only in the log.
  api_ = NewAPIComponent(other.Port(), connector_, kAPIComponentName);
  ASSERT_TRUE(api_->Start().has_value());
  EXPECT_TRUE(api_->IsRunning());
  EXPECT_THAT(log.Text(), HasSubstr("API server error"));
  EXPECT_THAT(log.Text(), HasSubstr(std::to_string(other.Port())));
  EXPECT_TRUE(api_->Stop().has_value());
  EXPECT_FALSE(api_->IsRunning());
}

TEST_F(APIComponentTest, StartsAgainAfterStopAndStopsWhenDestroyed) {
  StartAPI();
  ASSERT_TRUE(api_->Stop().has_value());
  EXPECT_FALSE(IsPortInUse(port_));
  // Start works again on the same object after Stop.
  ASSERT_TRUE(api_->Start().has_value());
  EXPECT_EQ(RoundTrip(port_, tovra_test::Request(http::verb::get, "/api/ping", port_)).Body,
            "pong");
  // Dropping the last reference frees the port, so destruction stops the server.
  api_.reset();
  EXPECT_FALSE(IsPortInUse(port_));
}

TEST(APIComponentIdentityTest, NameIsTheIDAndPortDefaults) {
  auto api = NewAPIComponent(0, {}, "Local-API");
  EXPECT_EQ(api->ID(), "Local-API");
  EXPECT_EQ(api->Name(), "Local-API");
  // A port of 0, and -5 below, both fall back to 8589.
  EXPECT_EQ(api->Port(), 8589);
  EXPECT_FALSE(api->IsRunning());
  EXPECT_EQ(NewAPIComponent(-5, {}, "x")->Port(), 8589);
}

// --- Deciding the instance --------------------------------------------------------------------

struct Instance {
  lifecyclemanager::LifecycleManager manager;
  std::shared_ptr<APIComponent> api;
  int setterCalls = 0;

  common::Result<bool> Init(const std::string& pin, int port,
                            const std::shared_ptr<PinConnector>& connector) {
    // The setter runs only when this copy becomes primary. setterCalls counts those runs.
    return InitInstance(pin, port, connector, manager, [this](std::shared_ptr<APIComponent> c) {
      ++setterCalls;
      api = std::move(c);
    });
  }
};

TEST_F(APIComponentTest, SecondCopyForwardsItsPinToTheFirst) {
  Instance first;
  auto primary = first.Init("", port_, connector_);
  ASSERT_TRUE(primary.has_value());
  EXPECT_TRUE(*primary);
  ASSERT_EQ(first.setterCalls, 1);
  EXPECT_TRUE(first.api->IsRunning());
  EXPECT_EQ(first.manager.GetComponent(kAPIComponentName), first.api);
  auto status = first.manager.GetComponentStatus(kAPIComponentName);
  ASSERT_TRUE(status.has_value());
  // The component is registered, but its status is Stopped because InitInstance started it without
  // the manager.
  EXPECT_EQ(*status, lifecyclemanager::kStatusStopped) << "started directly, not by the manager";

  Instance second;
  auto secondConnector = std::make_shared<RecordingConnector>(tokens_.URL());
  // With a PIN and the port taken, the second copy forwards the PIN and returns false, and no
  // component is made.
  auto forwarded = second.Init("8642", port_, secondConnector);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().Message();
  EXPECT_FALSE(*forwarded);
  EXPECT_EQ(second.setterCalls, 0);
  EXPECT_EQ(second.manager.GetComponent(kAPIComponentName), nullptr);

  // The first copy's connector exchanges and holds the token. The second's is never used.
  EXPECT_THAT(connector_->WaitForHolds(1), testing::ElementsAre("tok-8642"));
  EXPECT_TRUE(secondConnector->WaitForHolds(0).empty());
}

TEST_F(APIComponentTest, WithoutPinACopyIsAlwaysPrimary) {
  Instance first;
  ASSERT_TRUE(first.Init("", port_, connector_).has_value());
  Instance second;
  test_support::LogCatcher log(Log());
  auto primary = second.Init("", port_, connector_);
  ASSERT_TRUE(primary.has_value());
  EXPECT_TRUE(*primary);
  EXPECT_EQ(second.setterCalls, 1);
  // The second copy still becomes primary although its port is taken. The bind error is logged,
  // but the message about assuming another instance is not.
  EXPECT_THAT(log.Text(), HasSubstr("API server error"));
  EXPECT_THAT(log.Text(), Not(HasSubstr("already in use, assuming another instance")));
}

TEST_F(APIComponentTest, PinWithAFreePortMakesThePrimary) {
  Instance only;
  // With a free port, the PIN is not forwarded; this copy becomes primary and serves requests.
  auto primary = only.Init("1234", port_, connector_);
  ASSERT_TRUE(primary.has_value());
  EXPECT_TRUE(*primary);
  EXPECT_EQ(RoundTrip(port_, tovra_test::Request(http::verb::get, "/api/ping", port_)).Body,
            "pong");
}

struct ForwardFailureCase {
  std::string name;
  Reply answer;
  std::string error;
};

class ForwardFailureTest : public APIComponentTest,
                           public ::testing::WithParamInterface<ForwardFailureCase> {};

TEST_P(ForwardFailureTest, IsAnErrorAndNoAPIIsMade) {
  const ForwardFailureCase& c = GetParam();
  // This server holds the port, so the second copy forwards its PIN to it and gets its reply.
  TestHTTPServer notOurs([&](const SeenRequest&) { return c.answer; });
  Instance second;
  auto forwarded = second.Init("1234", notOurs.Port(), connector_);
  ASSERT_FALSE(forwarded.has_value());
  EXPECT_EQ(forwarded.error().Message(), c.error);
  EXPECT_EQ(second.setterCalls, 0);
  EXPECT_EQ(second.manager.GetComponent(kAPIComponentName), nullptr);
}

// A status other than 200 is an error naming that status. A server that never answers hits the
// one-second response limit, which takes about 1 s of real time.
INSTANTIATE_TEST_SUITE_P(
    Table, ForwardFailureTest,
    ::testing::Values(
        ForwardFailureCase{"Rejected", Reply{400, "PIN is required\n", false},
                           "forward PIN: PIN forwarding - status code: 400: invalid response"},
        // The product's one-second limit, run for real.
        ForwardFailureCase{"NoAnswerInTime", Reply{200, "", true},
                           "forward PIN: send PIN request: read response: request timed out "
                           "after 1s"}),
    [](const auto& testCase) { return testCase.param.name; });

}  // namespace
}  // namespace controller
