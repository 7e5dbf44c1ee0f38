#include "controller/base/clear_text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "controller/base/errors.h"

namespace controller {
namespace {

struct AddressCase {
  std::string url;
  bool leaves;  // clear text off this machine
};

// Encrypted or loopback addresses pass in both modes; clear text off the machine only in debug
// mode, refused otherwise with an error that names the address and the way out.
TEST(ClearTextTest, UnencryptedAddressesOffThisMachineNeedDebugMode) {
  const AddressCase cases[] = {
      {"wss://relay.example.com/ws", false},
      {"https://tokens.example.com/api", false},
      {"WSS://relay.example.com", false},
      {"ws://127.0.0.1:8080/ws", false},
      {"ws://127.45.6.7:1", false},
      {"http://localhost:9000/token", false},
      {"http://LocalHost/token", false},
      {"ws://[::1]:8080/", false},
      {"http://user:pw@127.0.0.1:80/", false},
      {"ws://[::ffff:127.0.0.1]:80/", false},
      {"ws://relay.example.com/ws", true},
      {"WS://relay.example.com/ws", true},
      {"http://tokens.example.com/api", true},
      {"ws://192.0.2.10:8080", true},
      {"http://[2001:db8::1]:80/", true},
      {"ws://[::2]/", true},
      {"ws://128.0.0.1/", true},
      {"http://localhost.example.com/", true},
      {"http://127.0.0.1@relay.example.com/", true},
      {"ws://localhost:80@10.0.0.1/", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(LeavesMachineUnencrypted(c.url), c.leaves);
    for (const bool debug : {false, true}) {
      SCOPED_TRACE(debug ? "debug mode" : "normal mode");
      const auto admitted = AdmitUnencrypted(c.url, "relay", debug);
      if (!c.leaves || debug) {
        EXPECT_TRUE(admitted);
        continue;
      }
      ASSERT_FALSE(admitted);
      EXPECT_TRUE(common::Is(admitted.error(), ErrInvalid));
      EXPECT_THAT(
          admitted.error().Message(),
          testing::AllOf(testing::StartsWith("the relay address " + c.url + " is not encrypted"),
                         testing::HasSubstr("debug mode")));
    }
  }
}

}  // namespace
}  // namespace controller
