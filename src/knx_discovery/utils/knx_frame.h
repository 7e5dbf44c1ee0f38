#pragma once

// KNXnet/IP frames (KNX Standard, Volume 3, Part 8: Core, Device Management, Tunnelling) as
// typed bodies. Every body keeps the bytes the bridge does not interpret, so that encoding a
// decoded frame gives back the very same bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "common/text.h"

namespace knx_discovery::utils {

inline constexpr std::uint8_t kHeaderLength = 0x06;
inline constexpr std::uint8_t kProtocolVersion = 0x10;
inline constexpr std::size_t kHPAILength = 8;

// Host protocol codes of an HPAI.
inline constexpr std::uint8_t kIPv4UDP = 0x01;
inline constexpr std::uint8_t kIPv4TCP = 0x02;

// Connection types of a connect request's CRI and a connect response's CRD.
inline constexpr std::uint8_t kDeviceMgmtConnection = 0x03;
inline constexpr std::uint8_t kTunnelConnection = 0x04;

namespace service {
inline constexpr std::uint16_t kSearchRequest = 0x0201;
inline constexpr std::uint16_t kSearchResponse = 0x0202;
inline constexpr std::uint16_t kDescriptionRequest = 0x0203;
inline constexpr std::uint16_t kDescriptionResponse = 0x0204;
inline constexpr std::uint16_t kConnectRequest = 0x0205;
inline constexpr std::uint16_t kConnectResponse = 0x0206;
inline constexpr std::uint16_t kConnectionStateRequest = 0x0207;
inline constexpr std::uint16_t kConnectionStateResponse = 0x0208;
inline constexpr std::uint16_t kDisconnectRequest = 0x0209;
inline constexpr std::uint16_t kDisconnectResponse = 0x020A;
inline constexpr std::uint16_t kDeviceConfigurationRequest = 0x0310;
inline constexpr std::uint16_t kDeviceConfigurationAck = 0x0311;
inline constexpr std::uint16_t kTunnellingRequest = 0x0420;
inline constexpr std::uint16_t kTunnellingAck = 0x0421;
}  // namespace service

// Host protocol address information: where a KNXnet/IP peer wants to be answered.
struct HPAI {
  std::uint8_t HostProtocol = kIPv4UDP;
  std::array<std::uint8_t, 4> Address{};
  std::uint16_t Port = 0;

  friend bool operator==(const HPAI&, const HPAI&) = default;
};

// The connection header of tunnelling and device-management frames; Status is the reserved
// byte in requests.
struct ConnectionHeader {
  std::uint8_t ChannelID = 0;
  std::uint8_t SequenceCounter = 0;
  std::uint8_t Status = 0;

  friend bool operator==(const ConnectionHeader&, const ConnectionHeader&) = default;
};

struct SearchRequest {
  static constexpr std::uint16_t kServiceType = service::kSearchRequest;
  HPAI DiscoveryEndpoint;
  friend bool operator==(const SearchRequest&, const SearchRequest&) = default;
};

struct SearchResponse {
  static constexpr std::uint16_t kServiceType = service::kSearchResponse;
  HPAI ControlEndpoint;
  common::Bytes DIBs;  // device hardware DIB, supported service families DIB, ...
  friend bool operator==(const SearchResponse&, const SearchResponse&) = default;
};

struct DescriptionRequest {
  static constexpr std::uint16_t kServiceType = service::kDescriptionRequest;
  HPAI ControlEndpoint;
  friend bool operator==(const DescriptionRequest&, const DescriptionRequest&) = default;
};

struct DescriptionResponse {
  static constexpr std::uint16_t kServiceType = service::kDescriptionResponse;
  common::Bytes DIBs;
  friend bool operator==(const DescriptionResponse&, const DescriptionResponse&) = default;
};

struct ConnectRequest {
  static constexpr std::uint16_t kServiceType = service::kConnectRequest;
  HPAI ControlEndpoint;
  HPAI DataEndpoint;
  common::Bytes CRI;  // connection request information, its length byte included
  friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

struct ConnectResponse {
  static constexpr std::uint16_t kServiceType = service::kConnectResponse;
  std::uint8_t ChannelID = 0;
  std::uint8_t Status = 0;
  // Absent in a response that only reports an error status.
  std::optional<HPAI> DataEndpoint;
  common::Bytes CRD;  // connection response data, its length byte included; may be empty
  friend bool operator==(const ConnectResponse&, const ConnectResponse&) = default;
};

struct ConnectionStateRequest {
  static constexpr std::uint16_t kServiceType = service::kConnectionStateRequest;
  std::uint8_t ChannelID = 0;
  std::uint8_t Reserved = 0;
  HPAI ControlEndpoint;
  friend bool operator==(const ConnectionStateRequest&, const ConnectionStateRequest&) = default;
};

struct ConnectionStateResponse {
  static constexpr std::uint16_t kServiceType = service::kConnectionStateResponse;
  std::uint8_t ChannelID = 0;
  std::uint8_t Status = 0;
  friend bool operator==(const ConnectionStateResponse&, const ConnectionStateResponse&) = default;
};

struct DisconnectRequest {
  static constexpr std::uint16_t kServiceType = service::kDisconnectRequest;
  std::uint8_t ChannelID = 0;
  std::uint8_t Reserved = 0;
  HPAI ControlEndpoint;
  friend bool operator==(const DisconnectRequest&, const DisconnectRequest&) = default;
};

struct DisconnectResponse {
  static constexpr std::uint16_t kServiceType = service::kDisconnectResponse;
  std::uint8_t ChannelID = 0;
  std::uint8_t Status = 0;
  friend bool operator==(const DisconnectResponse&, const DisconnectResponse&) = default;
};

struct TunnellingRequest {
  static constexpr std::uint16_t kServiceType = service::kTunnellingRequest;
  ConnectionHeader Header;
  common::Bytes CEMI;
  friend bool operator==(const TunnellingRequest&, const TunnellingRequest&) = default;
};

struct TunnellingAck {
  static constexpr std::uint16_t kServiceType = service::kTunnellingAck;
  ConnectionHeader Header;
  friend bool operator==(const TunnellingAck&, const TunnellingAck&) = default;
};

struct DeviceConfigurationRequest {
  static constexpr std::uint16_t kServiceType = service::kDeviceConfigurationRequest;
  ConnectionHeader Header;
  common::Bytes CEMI;
  friend bool operator==(const DeviceConfigurationRequest&,
                         const DeviceConfigurationRequest&) = default;
};

struct DeviceConfigurationAck {
  static constexpr std::uint16_t kServiceType = service::kDeviceConfigurationAck;
  ConnectionHeader Header;
  friend bool operator==(const DeviceConfigurationAck&, const DeviceConfigurationAck&) = default;
};

// Any other service: the header was valid, the body is kept as it came.
struct OtherService {
  std::uint16_t ServiceType = 0;
  common::Bytes Body;
  friend bool operator==(const OtherService&, const OtherService&) = default;
};

using Body =
    std::variant<SearchRequest, SearchResponse, DescriptionRequest, DescriptionResponse,
                 ConnectRequest, ConnectResponse, ConnectionStateRequest, ConnectionStateResponse,
                 DisconnectRequest, DisconnectResponse, TunnellingRequest, TunnellingAck,
                 DeviceConfigurationRequest, DeviceConfigurationAck, OtherService>;

std::uint16_t ServiceTypeOf(const Body& body);

// The standard's name of a service type ("CONNECT_RESPONSE"); unknown types read
// "UNKNOWN_SERVICE_0x0abc".
std::string ServiceName(std::uint16_t service_type);

}  // namespace knx_discovery::utils
