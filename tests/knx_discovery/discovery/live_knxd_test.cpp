#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fixtures/knx/knx_fixtures.h"
#include "knx_discovery/discovery/discovery_response.h"
#include "knx_discovery/utils/hpai.h"
#include "knx_discovery/utils/knx_codec.h"

namespace knx_discovery::discovery {
namespace {

namespace fs = std::filesystem;

// Captures a fresh set of frames from a live knxd (in a network namespace of its own) and runs
// the codec and the toolbox over them, so that a knxd that changed its frames shows here.
TEST(LiveKnxdTest, FreshCaptureDecodesRoundTripsAndRewrites) {
  if (::geteuid() != 0 ||
      std::system("command -v knxd >/dev/null && command -v unshare >/dev/null") != 0) {
    GTEST_SKIP() << "needs root, knxd and unshare";
  }
  const fs::path dir = fs::temp_directory_path() / ("knxd-capture-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string command =
      "timeout 60 " + knx_fixtures::Dir() + "/capture.sh " + dir.string() + " >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;

  for (const std::string& name : knx_fixtures::Names()) {
    SCOPED_TRACE(name);
    const common::Bytes frame = knx_fixtures::Load(name, dir.string());
    const auto body = utils::Decode(frame);
    ASSERT_TRUE(body.has_value()) << body.error().Message();
    EXPECT_EQ(utils::Encode(*body).value(), frame);
  }

  const common::Bytes response = knx_fixtures::Load("search_response", dir.string());
  const auto parsed = ParseDiscoveryResponse(response);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().Message();
  EXPECT_EQ(parsed->DeviceInfo.FriendlyName, "Tovra Test Interface");
  EXPECT_EQ(parsed->HPAI.IPAddress, udp_server::IPAddress::V4(10, 99, 0, 1));
  const auto local =
      ModifyIPAndPort(ModifyFriendlyName(response, "QX Tovra Test Interface").value(),
                      udp_server::IPAddress::V4(127, 0, 0, 1), 22319);
  ASSERT_TRUE(local.has_value());
  const auto hpais = utils::GetHPAIsFromMessage(*local);
  ASSERT_TRUE(hpais.has_value());
  EXPECT_EQ(hpais->at(0), (utils::HPAI{utils::kIPv4UDP, {127, 0, 0, 1}, 22319}));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace knx_discovery::discovery
