#pragma once

// Malformed and mutated relay frames, for showing that the application shrugs them off.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/text.h"

namespace switchboard_sim {

// The kinds ChaosFrames cycles through, one after the other.
enum class ChaosKind {
  kRandomBytes,      // any length from 0, mostly too short to be a frame
  kBadSafetyBytes,   // "Home", random or cut safety bytes
  kUnknownType,      // 0 or 8 and above, random content
  kShortRouting,     // type 1 with less than a routing header
  kRandomRouting,    // type 1, random endpoints and datagram
  kLoopbackRouting,  // type 1 to 127.0.0.1 servers, mutated KNXnet/IP frames
  kBadPong,          // type 2, too short or for pings never sent
  kBadLatency,       // type 3, broken or ill-shaped tables
  kBadMetadata,      // type 4, broken, ill-shaped or deeply nested JSON
  kBadDiscovery,     // type 5, broken items and mutated search responses
  kBadNotify,        // type 7, broken or ill-shaped events
  kMutatedFrame,     // a well-formed frame with bytes flipped, cut off or added
};
inline constexpr std::size_t kChaosKinds = 12;

// count frames, the kinds in turn, built from a generator seeded with seed (the same seed gives
// the same frames). sample is a real SEARCH_RESPONSE to mutate; when empty a built one is used.
// No frame decodes as type 6: any of those ends the session for good.
std::vector<common::Bytes> ChaosFrames(std::size_t count, std::uint64_t seed,
                                       common::ByteView sample);

// Whether frame decodes as the relay's end of a session (type 6).
bool EndsSession(common::ByteView frame);

}  // namespace switchboard_sim
