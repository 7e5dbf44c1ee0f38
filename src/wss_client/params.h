#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace wss_client {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Latency ping settings.
struct PingParams {
  bool Enabled = false;
  nanoseconds Interval{0};
  nanoseconds CleanupInterval{0};
};

// The fixed intervals and time limits of the relay link. Only tests change them, to run the
// same loops in a fraction of the time.
struct Timings {
  nanoseconds InitialBackoff = seconds(1);
  nanoseconds MaxBackoff = seconds(60);
  nanoseconds ReconnectDelay = seconds(1);
  nanoseconds HandshakeTimeout = seconds(45);
  nanoseconds WriteTimeout = seconds(10);
  nanoseconds KeepAliveInterval = seconds(30);
  nanoseconds ReadTimeoutAfterPong = seconds(40);
  nanoseconds RateSampleInterval = seconds(1);
  nanoseconds TrafficLogInterval = seconds(30);
  nanoseconds RetryBaseDelay = milliseconds(100);
  nanoseconds ConnectSettleTime = milliseconds(100);
};

// Settings fixed when a client is made.
struct ClientParams {
  std::string ApplicationVersion;
  // 0 or less is sent as 1.
  int ProtocolVersion = 0;
  bool InsecureSkipVerify = false;
  // Trust anchors in PEM besides the system's (a private authority; tests give their own).
  std::string ExtraCAPEM;
  wss_client::PingParams PingParams;
  // 0 or less: off; otherwise how long the user tunnel may go without a latency report.
  nanoseconds LatencyDisconnectTimeout{0};
  Timings Timing;
};

// Gives the connection token; asked before every dial and after every lost connection.
using AuthTokenGetter = std::function<common::Result<std::string>()>;

// The ping settings a new client runs with: interval 0 means the defaults (enabled, every 5 s,
// sweep every 10 minutes); otherwise the given ones, a negative interval or a cleanup interval
// that is not positive replaced by its default.
PingParams EffectivePingParams(const PingParams& given);

// The value of "X-QX-Protocol-Version": version, or 1 when it is 0 or less.
int EffectiveProtocolVersion(int version);

// The wait after failed attempt n (from 1) of a cycle: initial doubled per attempt, at most max.
nanoseconds BackoffDelay(int attempt, nanoseconds initial, nanoseconds max);

}  // namespace wss_client
