#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "controller/http_test_peer.h"
#include "controller/local_api/api_server.h"
#include "support/eventually.h"
#include "support/kept_connection.h"

namespace controller {
namespace {

using test_support::KeptConnection;

// Connections over the limit are closed at once while those within it stay served, and a
// connection that ends makes room for the next.
TEST(APIServerLimitTest, OverTheLimitIsClosedTheOthersStayServedAndAnEndMakesRoom) {
  APIServerLimits limits;
  limits.ReadTimeout = std::chrono::minutes(5);  // idle kept connections must not time out
  const int port = tovra_test::FreePort();
  auto server = APIServer::Listen(
      port,
      [](const APIRequest&) {
        return APIResponse{200, "text/plain", "ok", "", ""};
      },
      limits);
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  const std::string host = "127.0.0.1:" + std::to_string(port);

  std::vector<std::unique_ptr<KeptConnection>> kept;
  for (int i = 0; i < limits.MaxConnections; ++i) {
    kept.push_back(std::make_unique<KeptConnection>(port));
    ASSERT_EQ(kept.back()->Get("/", host), 200) << "connection " << i;
  }
  KeptConnection over(port);
  EXPECT_TRUE(over.EndedByServer());
  EXPECT_EQ(kept.front()->Get("/", host), 200);
  EXPECT_EQ(kept.back()->Get("/", host), 200);

  kept[3]->Close();
  EXPECT_TRUE(test_support::Eventually([&] { return KeptConnection(port).Get("/", host) == 200; }));
  EXPECT_EQ(kept.front()->Get("/", host), 200);

  kept.clear();
  EXPECT_TRUE((*server)->Shutdown(test_support::kEventLimit).has_value());
}

}  // namespace
}  // namespace controller
