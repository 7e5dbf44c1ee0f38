// Which sockets could have sent a datagram, and whose they are: the kernel's list judged.

#include "platform/linux/datagram_source.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::linux_diag {
namespace {

namespace ip = boost::asio::ip;

constexpr uid_t kSelf = 1000;
constexpr ino_t kResponder = 99;  // this program's own multicast responder

SocketRow Row(const char* local, std::uint16_t port, uid_t uid, ino_t inode = 1) {
  SocketRow row;
  row.Local = {ip::make_address(local), port};
  row.Remote = {ip::make_address(row.Local.Address.is_v4() ? "0.0.0.0" : "::"), 0};
  row.Uid = uid;
  row.Inode = inode;
  return row;
}

SocketRow Connected(SocketRow row, const char* remote, std::uint16_t port) {
  row.Remote = {ip::make_address(remote), port};
  return row;
}

SocketRow V6Only(SocketRow row) {
  row.V6Only = true;
  return row;
}

struct SourceCase {
  const char* name;
  const char* source;
  std::vector<SocketRow> rows;
  Ownership kind;
  const char* who;
};

class JudgeDatagramSourceTest : public testing::TestWithParam<SourceCase> {};

TEST_P(JudgeDatagramSourceTest, TrustsOnlyWhenEverySocketThatCouldHaveSentIsThisUsers) {
  const SourceCase& c = GetParam();
  const SocketAddress destination{ip::make_address("127.0.0.1"), 3700};
  const auto owner = JudgeDatagramSource(c.rows, {ip::make_address(c.source), 5000}, destination,
                                         kSelf, [](ino_t inode) { return inode == kResponder; });
  EXPECT_EQ(owner.Kind, c.kind);
  EXPECT_EQ(owner.Who, c.who);
}

INSTANTIATE_TEST_SUITE_P(
    Table, JudgeDatagramSourceTest,
    testing::Values(
        SourceCase{"BoundToTheAddress",
                   "127.0.0.1",
                   {Row("127.0.0.1", 5000, kSelf)},
                   Ownership::kCurrentUser,
                   "uid 1000"},
        SourceCase{"AnotherUsersSocket",
                   "127.0.0.1",
                   {Row("127.0.0.1", 5000, 65534)},
                   Ownership::kOtherUser,
                   "uid 65534"},
        // Not on loopback: a local address of a LAN or container interface.
        SourceCase{"AnotherUserOnAHostAddress",
                   "192.0.2.1",
                   {Row("192.0.2.1", 5000, 65534)},
                   Ownership::kOtherUser,
                   "uid 65534"},
        SourceCase{
            "NoSocketLeft", "127.0.0.1", {}, Ownership::kUnknown, "no socket sends from there"},
        SourceCase{"OtherPortsAndAddresses",
                   "127.0.0.1",
                   {Row("127.0.0.1", 5001, kSelf), Row("127.0.0.2", 5000, kSelf)},
                   Ownership::kUnknown,
                   "no socket sends from there"},
        SourceCase{"WildcardOfThisUser",
                   "127.0.0.1",
                   {Row("0.0.0.0", 5000, kSelf)},
                   Ownership::kCurrentUser,
                   "uid 1000"},
        SourceCase{"WildcardOfThisProgramItself",
                   "127.0.0.1",
                   {Row("0.0.0.0", 5000, kSelf, kResponder)},
                   Ownership::kUnknown,
                   "no socket sends from there"},
        SourceCase{"PortSharedWithAnotherUser",
                   "127.0.0.1",
                   {Row("127.0.0.1", 5000, kSelf), Row("0.0.0.0", 5000, 65534)},
                   Ownership::kOtherUser,
                   "uid 65534"},
        SourceCase{"DualStackWildcardTakesIPv4",
                   "127.0.0.1",
                   {Row("::", 5000, 65534)},
                   Ownership::kOtherUser,
                   "uid 65534"},
        SourceCase{"IPv6OnlyWildcardSendsNoIPv4",
                   "127.0.0.1",
                   {V6Only(Row("::", 5000, kSelf))},
                   Ownership::kUnknown,
                   "no socket sends from there"},
        SourceCase{"ConnectedToThisServer",
                   "127.0.0.1",
                   {Connected(Row("127.0.0.1", 5000, kSelf), "127.0.0.1", 3700)},
                   Ownership::kCurrentUser,
                   "uid 1000"},
        SourceCase{"ConnectedElsewhere",
                   "127.0.0.1",
                   {Connected(Row("127.0.0.1", 5000, 65534), "127.0.0.1", 3999)},
                   Ownership::kUnknown,
                   "no socket sends from there"}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace platform::linux_diag
