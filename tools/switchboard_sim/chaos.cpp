/*
 * Generates a list of malformed and edge-case relay frames for a simulated peer, reproducible from
 * a seed through one 64-bit Mersenne Twister. ChaosFrames picks a ChaosKind from each frame's
 * index, and Build turns that kind into bytes. Helpers supply random bytes, frames wrapped by
 * wss_client::BuildFrame, routing headers and KNXnet/IP-like datagrams. Many of these derive from
 * one sample datagram, which the caller passes or which is built here. EndsSession recognises the
 * frame form that carries the disconnect type, and ChaosFrames rewrites any generated frame of
 * that form before returning it.
 */
#include "switchboard_sim/chaos.h"

#include <array>
#include <random>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "wss_client/typed_message.h"

namespace switchboard_sim {
namespace {

using Rng = std::mt19937_64;

// The four leading bytes EndsSession checks; the bad-prefix kind always produces something
// different.
constexpr std::array<std::uint8_t, 4> kSafety = {'h', 'o', 'm', 'e'};

// A SEARCH_RESPONSE of an interface at 10.99.0.1:3671 named "Chaos Interface".
common::Bytes BuiltSearchResponse() {
  common::Bytes frame = {0x06, 0x10, 0x02, 0x02, 0x00, 0x4e,              // header, 78 bytes
                         0x08, 0x01, 10,   99,   0,    1,    0x0e, 0x57,  // control HPAI
                         0x36, 0x01, 0x02, 0x00, 0x11, 0x01, 0x00, 0x00,  // device DIB
                         0x00, 0xfa, 0x00, 0x00, 0x00, 0x01,              // serial number
                         224,  0,    23,   12,                            // multicast address
                         0x02, 0x00, 0x00, 0x00, 0x00, 0x01};             // MAC address
  const std::string_view name = "Chaos Interface";
  // The name field is fixed at 30 bytes, zero-padded after the 15 characters of the name.
  common::Bytes field(30, 0);
  std::copy(name.begin(), name.end(), field.begin());
  frame.insert(frame.end(), field.begin(), field.end());
  frame.insert(frame.end(), {0x0a, 0x02, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01, 0x05, 0x01});
  return frame;
}

// Uniform over 0..n−1; every caller in this file passes a positive n, guarding the size-based
// draws with an emptiness check.
std::size_t Below(Rng& rng, std::size_t n) {
  return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
}

std::uint8_t Byte(Rng& rng) {
  // Keeps the low 8 bits of one 64-bit draw.
  return static_cast<std::uint8_t>(rng());
}

common::Bytes RandomBytes(Rng& rng, std::size_t size) {
  common::Bytes out(size);
  for (auto& b : out) b = Byte(rng);
  return out;
}

common::Bytes Frame(std::uint16_t type, common::ByteView content) {
  return wss_client::BuildFrame(type, content);
}

common::Bytes Frame(std::uint16_t type, std::string_view content) {
  return Frame(type, common::AsBytes(content));
}

template <std::size_t N>
std::string_view Pick(Rng& rng, const std::array<std::string_view, N>& list) {
  return list[Below(rng, N)];
}

// Flips, cuts or extends: 1 to 4 changes of one of these sorts.
common::Bytes Mutate(Rng& rng, common::Bytes data) {
  // Cases 0 and 1 both flip bits, so about half of the changes are flips. XOR with a value from 1
  // to 255 always changes the chosen byte.
  const std::size_t changes = 1 + Below(rng, 4);
  for (std::size_t i = 0; i < changes; ++i) {
    switch (Below(rng, 4)) {
      case 0:
      case 1:
        if (!data.empty())
          data[Below(rng, data.size())] ^= static_cast<std::uint8_t>(1 + Below(rng, 255));
        break;
      case 2:
        // Keeps a random prefix shorter than the current data, possibly empty.
        if (!data.empty()) data.resize(Below(rng, data.size()));
        break;
      default: {
        const auto extra = RandomBytes(rng, 1 + Below(rng, 16));
        data.insert(data.end(), extra.begin(), extra.end());
      }
    }
  }
  return data;
}

// Depth 3 gives "[[[]]]"; callers here pass depths from 1 to 20000.
std::string Nested(std::size_t depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

common::Bytes RoutingHeader(Rng& rng, bool loopback) {
  common::Bytes header;
  for (int endpoint = 0; endpoint < 3; ++endpoint) {
    if (loopback && endpoint < 2) {
      header.insert(header.end(), {127, 0, 0, 1});
      const auto port = static_cast<std::uint16_t>(10000 + Below(rng, 55536));
      header.push_back(static_cast<std::uint8_t>(port >> 8));
      header.push_back(static_cast<std::uint8_t>(port));
    } else {
      const auto six = RandomBytes(rng, 6);
      header.insert(header.end(), six.begin(), six.end());
    }
  }
  return header;
}

// A KNXnet/IP-looking datagram: the sample, or a header with a random service and length.
common::Bytes KNXLike(Rng& rng, const common::Bytes& sample) {
  if (Below(rng, 2) == 0) return Mutate(rng, sample);
  // Besides the random service and length bytes, a 0..63 byte random body follows, independent of
  // the length bytes.
  common::Bytes frame = {0x06, 0x10, Byte(rng), Byte(rng), Byte(rng), Byte(rng)};
  const auto body = RandomBytes(rng, Below(rng, 64));
  frame.insert(frame.end(), body.begin(), body.end());
  return frame;
}

// data and interval are pasted in unescaped, so callers pass base64 text or numeric literals.
std::string DiscoveryItem(std::string_view data, std::string_view interval) {
  return "{\"deviceName\":\"chaos\",\"address\":\"10.99.0.1:3671\",\"timestamp\":\"now\","
         "\"dataSize\":1,\"data\":\"" +
         std::string(data) + "\",\"intervalSeconds\":" + std::string(interval) + "}";
}

common::Bytes BadDiscovery(Rng& rng, const common::Bytes& sample) {
  static constexpr std::array<std::string_view, 12> kBroken = {
      "",
      "{",
      "[]",
      "null",
      "{\"data\":5}",
      "{\"data\":\"!!!not base64!!!\"}",
      "{\"data\":\"\"}",
      "{\"data\":\"BhACAQAOCAF/AAABDlc=\"}",  // a SEARCH_REQUEST, not a response
      "{\"data\":null,\"intervalSeconds\":\"ten\"}",
      "{\"deviceName\":[],\"address\":{},\"data\":\"AAAA\"}",
      "{\"DATA\":\"AA==\",\"IntervalSeconds\":-5}",
      "\xff\xfe{\"data\":\"\xc3\x28\"}",
  };
  // Each case has an equal share: a fixed broken item, random base64 content, the sample with
  // extreme intervals, bare nesting, or a mutated sample.
  switch (Below(rng, 5)) {
    case 0:
      return Frame(wss_client::MessageTypeKNXDiscovery, Pick(rng, kBroken));
    case 1:
      return Frame(wss_client::MessageTypeKNXDiscovery,
                   DiscoveryItem(common::Base64Encode(RandomBytes(rng, Below(rng, 120))), "1"));
    case 2:
      // The real interface with extreme intervals: an entry that exists is only refreshed.
      return Frame(
          wss_client::MessageTypeKNXDiscovery,
          DiscoveryItem(common::Base64Encode(sample),
                        Below(rng, 2) == 0 ? "9223372036854775807" : "-9223372036854775808"));
    case 3:
      // Nested arrays appear here in place of a discovery object.
      return Frame(wss_client::MessageTypeKNXDiscovery, Nested(1 + Below(rng, 20000)));
    default:
      // Mutated responses that may still parse: any server they make goes stale within seconds.
      return Frame(wss_client::MessageTypeKNXDiscovery,
                   DiscoveryItem(common::Base64Encode(Mutate(rng, sample)), "1"));
  }
}

common::Bytes WellFormed(Rng& rng, const common::Bytes& sample) {
  switch (Below(rng, 5)) {
    case 0: {
      // A valid loopback routing header in front of the unchanged sample datagram.
      auto content = RoutingHeader(rng, true);
      content.insert(content.end(), sample.begin(), sample.end());
      return Frame(wss_client::MessageTypeUDP, content);
    }
    case 1:
      return Frame(wss_client::MessageTypeLatency,
                   std::string_view("[{\"tunnelId\":\"t\",\"role\":\"device\",\"latencyUs\":5,"
                                    "\"lastSeen\":\"2024-01-01T00:00:00Z\"}]"));
    case 2:
      return Frame(wss_client::MessageTypeMetadata, std::string_view("{\"a\":1}"));
    case 3:
      return Frame(wss_client::MessageTypeKNXDiscovery,
                   DiscoveryItem(common::Base64Encode(sample), "1"));
    default:
      return Frame(wss_client::MessageTypeNotify,
                   std::string_view("{\"eventType\":\"connect\",\"time\":\"2024-01-01T00:00:00Z\","
                                    "\"data\":{\"tunnelId\":\"t\",\"role\":\"user\"}}"));
  }
}

common::Bytes Build(ChaosKind kind, Rng& rng, const common::Bytes& sample) {
  switch (kind) {
    case ChaosKind::kRandomBytes:
      // Half the time 0..5 bytes, too short for the six bytes EndsSession reads; otherwise 0..511
      // bytes.
      return RandomBytes(rng, Below(rng, 2) == 0 ? Below(rng, 6) : Below(rng, 512));
    case ChaosKind::kBadSafetyBytes: {
      // Either the capitalised prefix or four random bytes; a random draw that matches the real
      // prefix gets its first byte changed. A zero byte, a type from 1 to 7 and 0..63 content
      // bytes follow.
      common::Bytes frame =
          Below(rng, 2) == 0 ? common::Bytes{'H', 'o', 'm', 'e'} : RandomBytes(rng, 4);
      if (frame == common::Bytes(kSafety.begin(), kSafety.end())) frame[0] = 'H';
      frame.push_back(0);
      frame.push_back(static_cast<std::uint8_t>(1 + Below(rng, 7)));
      const auto content = RandomBytes(rng, Below(rng, 64));
      frame.insert(frame.end(), content.begin(), content.end());
      return frame;
    }
    case ChaosKind::kUnknownType: {
      // A quarter of the time the type is 0; otherwise Below yields 0..0xfff7, and adding 8 gives
      // 8..0xffff.
      const auto type = Below(rng, 4) == 0 ? std::uint16_t{0}
                                           : static_cast<std::uint16_t>(8 + Below(rng, 0xffff - 7));
      return Frame(type, RandomBytes(rng, Below(rng, 64)));
    }
    case ChaosKind::kShortRouting:
      // 0..17 bytes, always shorter than the 18 bytes RoutingHeader builds.
      return Frame(wss_client::MessageTypeUDP, RandomBytes(rng, Below(rng, 18)));
    case ChaosKind::kRandomRouting: {
      auto content = RoutingHeader(rng, false);
      const auto datagram = RandomBytes(rng, Below(rng, 128));
      content.insert(content.end(), datagram.begin(), datagram.end());
      return Frame(wss_client::MessageTypeUDP, content);
    }
    case ChaosKind::kLoopbackRouting: {
      auto content = RoutingHeader(rng, true);
      const auto datagram = KNXLike(rng, sample);
      content.insert(content.end(), datagram.begin(), datagram.end());
      return Frame(wss_client::MessageTypeUDP, content);
    }
    case ChaosKind::kBadPong:
      // Ping content is either 0..3 bytes or 4..11 bytes, chosen with equal odds.
      return Frame(wss_client::MessageTypePing,
                   RandomBytes(rng, Below(rng, 2) == 0 ? Below(rng, 4) : 4 + Below(rng, 8)));
    case ChaosKind::kBadLatency: {
      // Each entry breaks one layer: empty or truncated JSON, a wrong top-level type, wrong field
      // types, out-of-range numbers and dates, and malformed strings.
      static constexpr std::array<std::string_view, 10> kTables = {
          "",
          "[",
          "{}",
          "[1,2,3]",
          "[{}]",
          "[{\"tunnelId\":5,\"role\":[],\"latencyUs\":\"x\",\"lastSeen\":\"yesterday\"}]",
          "[{\"tunnelId\":\"t\",\"role\":\"user\",\"latencyUs\":1e308,\"lastSeen\":"
          "\"2024-13-45T99:99:99Z\"}]",
          "[{\"tunnelId\":\"t\",\"role\":\"device\",\"latencyUs\":-9223372036854775809,"
          "\"lastSeen\":\"\"}]",
          "[{\"tunnelId\":\"t\",\"role\":\"device\",\"latencyUs\":18446744073709551615,"
          "\"lastSeen\":\"2024-01-01T00:00:00.1234567891234Z\"}]",
          "[\"\\ud800\",\"\xc3\x28\"]",
      };
      return Frame(wss_client::MessageTypeLatency, Pick(rng, kTables));
    }
    case ChaosKind::kBadMetadata: {
      static constexpr std::array<std::string_view, 7> kMetadata = {
          "",
          "{",
          "[]",
          "\"text\"",
          "{\"client_id\":{\"x\":[1,2,{\"y\":null}]}}",
          "{\"k\":\"\xc3\x28\"}",
          "{\"a\":1e99999}",
      };
      // A quarter of the time the metadata is an object holding 1 to 20000 nested arrays.
      if (Below(rng, 4) == 0) {
        return Frame(wss_client::MessageTypeMetadata,
                     "{\"deep\":" + Nested(1 + Below(rng, 20000)) + "}");
      }
      return Frame(wss_client::MessageTypeMetadata, Pick(rng, kMetadata));
    }
    case ChaosKind::kBadDiscovery:
      return BadDiscovery(rng, sample);
    case ChaosKind::kBadNotify: {
      static constexpr std::array<std::string_view, 7> kEvents = {
          "",
          "{",
          "[]",
          "{\"eventType\":7,\"time\":[],\"data\":\"x\"}",
          "{\"eventType\":\"disconnect\",\"time\":\"never\",\"data\":{}}",
          "{\"eventType\":\"connect\",\"time\":\"2024-01-01T00:00:00Z\",\"data\":{\"tunnelId\":"
          "null,\"role\":5,\"reason\":{}}}",
          "{\"eventType\":\"\xc3\x28\",\"data\":null}",
      };
      return Frame(wss_client::MessageTypeNotify, Pick(rng, kEvents));
    }
    case ChaosKind::kMutatedFrame:
      // A well-formed frame of a random type, then mutated, so the frame wrapping itself may
      // break.
      return Mutate(rng, WellFormed(rng, sample));
  }
  return {};
}

}  // namespace

// Matches only the exact prefix followed by a zero byte and the disconnect type in byte 5;
// anything shorter than 6 bytes never matches.
bool EndsSession(common::ByteView frame) {
  return frame.size() >= 6 && std::equal(kSafety.begin(), kSafety.end(), frame.begin()) &&
         frame[4] == 0 && frame[5] == wss_client::MessageTypeDisconnect;
}

std::vector<common::Bytes> ChaosFrames(std::size_t count, std::uint64_t seed,
                                       common::ByteView sample) {
  // One generator serves the whole run, so each frame depends on every draw before it; changing
  // how many draws any helper makes shifts every later frame for the same seed.
  Rng rng(seed);
  // An empty sample falls back to the built-in search response.
  const common::Bytes base =
      sample.empty() ? BuiltSearchResponse() : common::Bytes(sample.begin(), sample.end());
  std::vector<common::Bytes> frames;
  frames.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The kind follows the index modulo kChaosKinds, so consecutive frames rotate through the
    // kinds.
    common::Bytes frame = Build(static_cast<ChaosKind>(i % kChaosKinds), rng, base);
    // Random bytes or a mutation can spell a type-6 frame: make it an unknown type instead.
    if (EndsSession(frame)) frame[4] = 0x80;
    frames.push_back(std::move(frame));
  }
  return frames;
}

}  // namespace switchboard_sim
