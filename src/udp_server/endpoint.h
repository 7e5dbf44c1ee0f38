#pragma once

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/text.h"

namespace udp_server {

// An IP address held as its bytes: none, 4 (IPv4) or 16 (IPv6, which may be an IPv4-mapped
// address). Free of socket headers so that any code can pass addresses around.
class IPAddress {
 public:
  IPAddress() = default;
  static IPAddress V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IPAddress FromV4(const std::array<std::uint8_t, 4>& octets);
  static IPAddress FromV6(const std::array<std::uint8_t, 16>& bytes);
  // Fails unless bytes has 0, 4 or 16 elements.
  static common::Result<IPAddress> FromBytes(common::ByteView bytes);
  // Dotted decimal or IPv6 text.
  static common::Result<IPAddress> Parse(std::string_view text);

  common::ByteView Bytes() const { return {bytes_.data(), size_}; }
  bool Empty() const { return size_ == 0; }
  // The 4-byte form of an IPv4 address, also of one given as IPv4-mapped IPv6.
  std::optional<std::array<std::uint8_t, 4>> To4() const;
  // 0.0.0.0 or ::.
  bool IsUnspecified() const;
  // Dotted decimal when the address has an IPv4 form, IPv6 text otherwise, "" when empty.
  std::string String() const;
  // String() appended to out, without allocating: endpoints are in many hot-path log lines.
  void AppendText(fmt::memory_buffer& out) const;

  // Equal when both have the same IPv4 form or the same bytes.
  friend bool operator==(const IPAddress& a, const IPAddress& b);

 private:
  std::array<std::uint8_t, 16> bytes_{};
  std::uint8_t size_ = 0;
};

struct UDPEndpoint {
  IPAddress Address;
  std::uint16_t Port = 0;
  std::string Zone;

  // The usual host:port text; an IPv6 host is bracketed and carries its zone.
  std::string String() const;
  void AppendText(fmt::memory_buffer& out) const;

  friend bool operator==(const UDPEndpoint&, const UDPEndpoint&) = default;
};

}  // namespace udp_server

template <>
struct fmt::formatter<udp_server::IPAddress> : fmt::formatter<std::string_view> {
  auto format(const udp_server::IPAddress& a, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    a.AppendText(text);
    return fmt::formatter<std::string_view>::format({text.data(), text.size()}, ctx);
  }
};

template <>
struct fmt::formatter<udp_server::UDPEndpoint> : fmt::formatter<std::string_view> {
  auto format(const udp_server::UDPEndpoint& e, fmt::format_context& ctx) const {
    fmt::memory_buffer text;
    e.AppendText(text);
    return fmt::formatter<std::string_view>::format({text.data(), text.size()}, ctx);
  }
};
