/*
 * Tests PendingConnections, a bounded store of home tokens waiting for an answer, using a fake
 * clock that the fixture owns. Add reads a token's claims and returns a new id. List shows the
 * home's names and expiry but never the token. Take hands the token out once and removes its
 * entry. Entries disappear once the clock passes the token's exp, and DropExpired reports such
 * removals through the change callback. Add refuses unreadable, expired or over-capacity tokens
 * without firing that callback.
 */
#include "controller/bindings/pending_connections.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "controller/base/errors.h"
#include "support/tokens.h"

namespace controller {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Fixed start of the fake clock in seconds. HomeToken writes iat and exp against the same number,
// so each expiry is kStart plus the lifetime.
const common::Time kStart = common::Time(std::chrono::seconds(1'800'000'000));

// A token for a home as a token server issues it, valid for lifetime from kStart.
std::string HomeToken(const std::string& serial, std::chrono::seconds lifetime,
                      const std::string& relayName = "Vienna 2") {
  Json payload = {
      {"iat", 1'800'000'000},
      {"exp", 1'800'000'000 + lifetime.count()},
      {"project", {{"Name", "Villa " + serial}}},
      {"device", {{"DeviceUUID", "uuid-" + serial}, {"SerialNumber", serial}}},
      {"relay", {{"API", "wss://relay.example.com/ws"}, {"RelayName", relayName}}},
  };
  // The token carries no signature, yet the tests show that Add reads its claims.
  return test_support::UnsignedToken(payload);
}

class PendingConnectionsTest : public testing::Test {
 protected:
  PendingConnectionsTest() {
    // Counts change notifications. In these tests each successful Add and Take, and each
    // DropExpired that removes something, adds one; refused calls add none.
    pending_.SetOnChange([this] { ++changes_; });
  }

  common::Time now_ = kStart;
  // The clock lambda reads now_ on every call, so tests move time by assigning now_. now_ is
  // declared first so it is initialised before pending_ can call the lambda. The capacity of 3 is
  // what the last test fills.
  PendingConnections pending_{[this] { return now_; }, 3};
  std::atomic<int> changes_ = 0;
};

TEST_F(PendingConnectionsTest, ListShowsTheHomeFromTheTokenWithoutTheToken) {
  const std::string link = pending_.Add(PendingSource::Link, HomeToken("SN-1", 600s)).value();
  const std::string handover =
      pending_.Add(PendingSource::Handover, HomeToken("SN-2", 60s, "")).value();
  EXPECT_NE(link, handover);
  EXPECT_EQ(changes_, 2);

  // Entries are expected in the order they were added.
  const Json list = PendingJSON(pending_.List());
  EXPECT_EQ(list, (Json::array({
                      {{"id", link},
                       {"source", "link"},
                       {"project", "Villa SN-1"},
                       {"device", "SN-1"},
                       {"relay", "Vienna 2"},
                       {"expiresAt", 1'800'000'600}},
                      {{"id", handover},
                       {"source", "handover"},
                       {"project", "Villa SN-2"},
                       {"device", "SN-2"},
                       {"relay", "wss://relay.example.com/ws"},
                       {"expiresAt", 1'800'000'060}},
                  })));
  // The raw token must not appear anywhere in the serialised list.
  EXPECT_EQ(list.dump().find(HomeToken("SN-1", 600s)), std::string::npos);
}

// Each entry is answered once: a taken one is gone for a second answer, whatever the first was.
TEST_F(PendingConnectionsTest, TakeHandsOutTheTokenOnceAndUnknownIDsAreErrors) {
  const std::string token = HomeToken("SN-1", 600s);
  const std::string id = pending_.Add(PendingSource::Handover, token).value();
  pending_.Add(PendingSource::Link, HomeToken("SN-2", 600s)).value();

  const auto taken = pending_.Take(id);
  ASSERT_TRUE(taken) << taken.error().Message();
  EXPECT_EQ(taken->Token, token);
  EXPECT_EQ(taken->Source, PendingSource::Handover);
  // Take counts as a change: two Adds plus one Take give 3.
  EXPECT_EQ(changes_, 3);
  ASSERT_EQ(pending_.List().size(), 1u);
  EXPECT_EQ(pending_.List()[0].Device, "SN-2");

  // The id already taken, an unknown id and the empty string all fail the same way, with
  // ErrNotFound and the id in the message.
  for (const std::string& unknown : {id, std::string("no-such-id"), std::string()}) {
    SCOPED_TRACE(unknown);
    const auto again = pending_.Take(unknown);
    ASSERT_FALSE(again);
    EXPECT_TRUE(common::Is(again.error(), ErrNotFound));
    EXPECT_THAT(again.error().Message(), testing::HasSubstr("no connection " + unknown));
  }
  // Failed Takes leave the remaining entry in place.
  EXPECT_EQ(pending_.List().size(), 1u);
}

// An entry lives as long as its token: past the expiry it is neither listed nor taken, and the
// periodic drop tells the page.
TEST_F(PendingConnectionsTest, AnEntryExpiresWithItsToken) {
  const std::string shortLived = pending_.Add(PendingSource::Link, HomeToken("SN-1", 30s)).value();
  const std::string longLived = pending_.Add(PendingSource::Link, HomeToken("SN-2", 90s)).value();

  now_ = kStart + 30s;
  // Exactly 30s after kStart, the 30s token is still listed, so expiry includes its exp second.
  EXPECT_EQ(pending_.List().size(), 2u) << "valid up to and including its expiry second";
  const int before = changes_;
  pending_.DropExpired();
  EXPECT_EQ(changes_, before) << "nothing dropped, nothing told";

  // One second later the short entry is past exp, and DropExpired removes it and fires one change.
  now_ = kStart + 31s;
  pending_.DropExpired();
  EXPECT_EQ(changes_, before + 1);
  ASSERT_EQ(pending_.List().size(), 1u);
  EXPECT_EQ(pending_.List()[0].ID, longLived);
  const auto late = pending_.Take(shortLived);
  ASSERT_FALSE(late);
  EXPECT_TRUE(common::Is(late.error(), ErrNotFound));

  // No DropExpired call here: Take and List still hide the entry whose exp has passed, because
  // they check the clock themselves.
  now_ = kStart + 91s;
  EXPECT_FALSE(pending_.Take(longLived));
  EXPECT_TRUE(pending_.List().empty());
}

TEST_F(PendingConnectionsTest, UnreadableExpiredOrTooManyTokensAreNotHeld) {
  struct Case {
    std::string name;
    std::string token;
    std::string error;
  };
  // Ten seconds in, a 5s token is already past its exp.
  now_ = kStart + 10s;
  const Case cases[] = {
      {"not a token", "not-a-token", "hold connection: parse token"},
      {"expired", HomeToken("SN-old", 5s), "hold connection: the token: expired"},
      {"without expiry", test_support::UnsignedToken({{"iat", 1}}), "expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto held = pending_.Add(PendingSource::Link, c.token);
    ASSERT_FALSE(held);
    EXPECT_THAT(held.error().Message(), testing::HasSubstr(c.error));
  }
  EXPECT_EQ(changes_, 0);

  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(pending_.Add(PendingSource::Link, HomeToken("SN-" + std::to_string(i), 600s)));
  }
  // The fixture's capacity of 3 is reached, so the fourth Add fails and the list stays at 3.
  const auto full = pending_.Add(PendingSource::Link, HomeToken("SN-x", 600s));
  ASSERT_FALSE(full);
  EXPECT_THAT(full.error().Message(), testing::HasSubstr("3 connections already wait"));
  EXPECT_EQ(pending_.List().size(), 3u);
}

}  // namespace
}  // namespace controller
