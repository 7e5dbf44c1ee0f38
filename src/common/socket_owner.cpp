/*
 * Finds which user owns a bound UDP or TCP socket by reading the kernel's text tables under
 * /proc/net. SocketOwner reads the IPv4 table first, then the IPv6 one, and hands each text to
 * FindSocketOwner. FindSocketOwner walks the table line by line, using NextField to split columns
 * and MatchLocal to decide whether the local address column names the wanted address and port
 * exactly or through a wildcard. An exact match ends the search at once; the first wildcard match
 * is kept in case no exact one follows.
 */
#include "common/socket_owner.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>

namespace common {
namespace {

// A file that cannot be opened reads as empty text, which the search treats as a table with no
// sockets.
std::string ReadTable(const char* path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The next whitespace-separated field of line, from pos.
std::string_view NextField(std::string_view line, std::size_t& pos) {
  while (pos < line.size() && line[pos] == ' ') ++pos;
  const std::size_t start = pos;
  while (pos < line.size() && line[pos] != ' ') ++pos;
  // Only spaces separate fields; past the end of a line the field comes back empty, which the hex
  // and uid parsing then reject.
  return line.substr(start, pos - start);
}

bool Hex(std::string_view text, std::uint32_t& out) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  // The whole text must be hex digits: "1F90" gives 8080, while an empty field or "1F90x" fails.
  return ec == std::errc() && end == text.data() + text.size();
}

enum class Match { kNone, kWildcard, kExact };

// The table prints each 32-bit word of the address as the number its bytes in network order
// make on this machine, and the port as a plain number.
Match MatchLocal(std::string_view local, bool ipv6, std::uint32_t address, std::uint16_t port) {
  const std::size_t colon = local.find(':');
  if (colon == std::string_view::npos) return Match::kNone;
  std::uint32_t printedPort = 0;
  if (!Hex(local.substr(colon + 1), printedPort) || printedPort != port) return Match::kNone;
  const std::string_view hex = local.substr(0, colon);
  const std::size_t count = ipv6 ? 4 : 1;
  // An IPv4 address column has 8 hex digits, an IPv6 one 32, read as four words of 8.
  if (hex.size() != count * 8) return Match::kNone;
  std::array<std::uint32_t, 4> words{};
  for (std::size_t i = 0; i < count; ++i) {
    if (!Hex(hex.substr(i * 8, 8), words[i])) return Match::kNone;
  }
  // An IPv4 address stands alone, or mapped into IPv6 (::ffff:a.b.c.d).
  const std::uint32_t v4 = ipv6 ? words[3] : words[0];
  // In the mapped form the third word holds the bytes 00 00 ff ff, which read as a host number
  // equal htonl(0xffff).
  const bool v4Form = !ipv6 || (words[0] == 0 && words[1] == 0 && words[2] == htonl(0xffff));
  if (v4Form && v4 == address) return Match::kExact;
  const bool any = words[0] == 0 && words[1] == 0 && words[2] == 0 && words[3] == 0;
  if (any || (v4Form && v4 == 0)) return Match::kWildcard;
  return Match::kNone;
}

}  // namespace

std::optional<uid_t> FindSocketOwner(std::string_view table, bool ipv6,
                                     const boost::asio::ip::address& address, std::uint16_t port) {
  // Only IPv4 addresses are searched; any other address gives no owner.
  if (!address.is_v4()) return std::nullopt;
  // htonl turns the address into the same number the table prints, so rows compare without
  // swapping each one.
  const std::uint32_t v4 = htonl(address.to_v4().to_uint());
  std::optional<uid_t> wildcard;
  // The search starts at the first newline, past the heading; an empty table or one with only a
  // heading gives none.
  std::size_t start = table.find('\n');  // past the heading
  while (start != std::string_view::npos && start + 1 < table.size()) {
    const std::size_t end = table.find('\n', start + 1);
    const std::string_view line = table.substr(
        start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
    start = end;
    std::size_t pos = 0;
    NextField(line, pos);  // slot
    const Match match = MatchLocal(NextField(line, pos), ipv6, v4, port);
    if (match == Match::kNone) continue;
    // After the local address come the remote address, state, queue sizes, timer and retransmit
    // columns; the uid is next.
    for (int skip = 0; skip < 5; ++skip) NextField(line, pos);
    std::uint32_t uid = 0;
    const std::string_view field = NextField(line, pos);
    const auto [_, ec] = std::from_chars(field.data(), field.data() + field.size(), uid);
    if (ec != std::errc()) continue;
    // A socket bound to the very address takes the datagrams before a wildcard one.
    if (match == Match::kExact) return uid;
    if (!wildcard) wildcard = uid;
  }
  return wildcard;
}

std::optional<uid_t> SocketOwner(SocketTable table, const boost::asio::ip::address& address,
                                 std::uint16_t port) {
  const bool udp = table == SocketTable::kUDP;
  // An owner found in the IPv4 table, exact or wildcard, is returned without the IPv6 table being
  // read.
  if (auto owner = FindSocketOwner(ReadTable(udp ? "/proc/net/udp" : "/proc/net/tcp"), false,
                                   address, port)) {
    return owner;
  }
  return FindSocketOwner(ReadTable(udp ? "/proc/net/udp6" : "/proc/net/tcp6"), true, address, port);
}

}  // namespace common
