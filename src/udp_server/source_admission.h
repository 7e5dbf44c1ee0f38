#pragma once

#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <map>
#include <vector>

#include "common/text.h"
#include "platform/socket_owner.h"

namespace udp_server {

struct AdmissionLimits {
  // Sources whose owner is being looked up at once; datagrams of further unknown sources are
  // dropped until a look-up ends, so that a spray of fresh sources costs a bounded amount.
  std::size_t PendingSources = 16;
  // Datagrams of one source that wait for its look-up.
  std::size_t HeldPerSource = 32;
  // A verdict is trusted this long; a socket may close and its port go to someone else.
  std::chrono::steady_clock::duration VerdictLifetime = std::chrono::seconds(1);
  std::size_t RememberedSources = 4096;
};

// Admits datagrams only from sockets of this program's user: a server on 127.0.0.1 is
// reachable by every local user, and carries the customer's bus. The owner is looked up off
// the receive loop; meanwhile the source's datagrams wait here, in order. Not thread-safe: one
// receive loop uses it.
class SourceAdmission {
 public:
  using Clock = std::chrono::steady_clock;
  using Source = boost::asio::ip::udp::endpoint;

  enum class Step {
    kAdmit,   // hand the datagram on
    kRefuse,  // another user's, or unknown
    kHold,    // kept here until the look-up already under way ends
    kLookUp,  // kept here; start a look-up of the source
    kDrop,    // over the limits: dropped
  };
  struct Decision {
    Step Next;
    platform::SocketOwner Owner;
    // The first refusal of this source since its verdict was made.
    bool NewlyRefused = false;
  };

  explicit SourceAdmission(AdmissionLimits limits = {}) : limits_(limits) {}

  // fresh: the datagram opens a session, so whatever was known of its source is looked up again.
  Decision Check(const Source& source, common::ByteView data, bool fresh, Clock::time_point now);

  struct Resolution {
    bool Allowed = false;
    platform::SocketOwner Owner;
    std::vector<common::Bytes> Held;
  };
  // The look-up of source has ended: its verdict and the datagrams that waited for it. An
  // unknown owner is refused but not remembered: the look-up may have failed, or come early.
  Resolution Resolve(const Source& source, platform::SocketOwner owner, Clock::time_point now);

 private:
  struct Verdict {
    platform::SocketOwner Owner;
    Clock::time_point Expires;
    bool Reported = false;
  };

  void Remember(const Source& source, Verdict verdict, Clock::time_point now);

  AdmissionLimits limits_;
  std::map<Source, Verdict> verdicts_;
  std::map<Source, std::vector<common::Bytes>> waiting_;
};

}  // namespace udp_server
