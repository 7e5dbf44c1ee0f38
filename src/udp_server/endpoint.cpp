#include "udp_server/endpoint.h"

#include <arpa/inet.h>

#include <algorithm>

#include "udp_server/errors.h"

namespace udp_server {
namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address (::ffff:a.b.c.d); its last four bytes are
// the IPv4 address.
constexpr std::array<std::uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IPAddress IPAddress::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return FromV4({a, b, c, d});
}

IPAddress IPAddress::FromV4(const std::array<std::uint8_t, 4>& octets) {
  IPAddress ip;
  std::copy(octets.begin(), octets.end(), ip.bytes_.begin());
  ip.size_ = 4;
  return ip;
}

IPAddress IPAddress::FromV6(const std::array<std::uint8_t, 16>& bytes) {
  IPAddress ip;
  ip.bytes_ = bytes;
  ip.size_ = 16;
  return ip;
}

common::Result<IPAddress> IPAddress::FromBytes(common::ByteView bytes) {
  // Zero bytes is accepted and gives the empty address.
  if (bytes.size() != 0 && bytes.size() != 4 && bytes.size() != 16) {
    return common::Fail(common::Wrapf(ErrInvalid, "IP address of {} bytes", bytes.size()));
  }
  IPAddress ip;
  std::copy(bytes.begin(), bytes.end(), ip.bytes_.begin());
  ip.size_ = static_cast<std::uint8_t>(bytes.size());
  return ip;
}

common::Result<IPAddress> IPAddress::Parse(std::string_view text) {
  const std::string s(text);
  std::array<std::uint8_t, 4> v4{};
  // IPv4 is tried first, so dotted text always yields a 4-byte address, never a mapped one.
  if (::inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return FromV4(v4);
  std::array<std::uint8_t, 16> v6{};
  if (::inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return FromV6(v6);
  return common::Fail(common::Wrapf(ErrInvalid, "IP address '{}'", s));
}

std::optional<std::array<std::uint8_t, 4>> IPAddress::To4() const {
  std::array<std::uint8_t, 4> out{};
  if (size_ == 4) {
    std::copy_n(bytes_.begin(), 4, out.begin());
    return out;
  }
  if (size_ == 16 && std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), bytes_.begin())) {
    std::copy_n(bytes_.begin() + 12, 4, out.begin());
    return out;
  }
  return std::nullopt;
}

bool IPAddress::IsUnspecified() const {
  if (const auto v4 = To4()) return *v4 == std::array<std::uint8_t, 4>{};
  return size_ == 16 && std::all_of(bytes_.begin(), bytes_.end(), [](auto b) { return b == 0; });
}

std::string IPAddress::String() const {
  fmt::memory_buffer text;
  AppendText(text);
  return fmt::to_string(text);
}

void IPAddress::AppendText(fmt::memory_buffer& out) const {
  if (const auto v4 = To4()) {
    for (std::size_t i = 0; i < v4->size(); ++i) {
      if (i > 0) out.push_back('.');
      const fmt::format_int octet((*v4)[i]);
      out.append(octet.data(), octet.data() + octet.size());
    }
    return;
  }
  // An empty address appends nothing.
  if (size_ != 16) return;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, bytes_.data(), text, sizeof text);
  out.append(std::string_view(text));
}

bool operator==(const IPAddress& a, const IPAddress& b) {
  const auto a4 = a.To4();
  const auto b4 = b.To4();
  // If either side has an IPv4 form, both must have the same one, so a 4-byte address and an
  // unmapped 16-byte address are never equal.
  if (a4 || b4) return a4 == b4;
  return std::ranges::equal(a.Bytes(), b.Bytes());
}

std::string UDPEndpoint::String() const {
  fmt::memory_buffer text;
  AppendText(text);
  return fmt::to_string(text);
}

void UDPEndpoint::AppendText(fmt::memory_buffer& out) const {
  // Only IPv6 hosts are bracketed, so the port's colon stays unambiguous, and the zone is written
  // only inside the brackets: [fe80::1%eth0]:53. An empty address prints as just :53.
  const bool bracketed = !Address.To4() && !Address.Empty();
  if (bracketed) out.push_back('[');
  Address.AppendText(out);
  if (bracketed) {
    if (!Zone.empty()) {
      out.push_back('%');
      out.append(std::string_view(Zone));
    }
    out.push_back(']');
  }
  out.push_back(':');
  const fmt::format_int port(Port);
  out.append(port.data(), port.data() + port.size());
}

}  // namespace udp_server
