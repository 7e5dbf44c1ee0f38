#pragma once

// Internal to the relay client: the state shared by the public operations and the loops.

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "glog/logger.h"
#include "wss_client/client.h"
#include "wss_client/connection.h"
#include "wss_client/latency_table.h"
#include "wss_client/ping_tracker.h"
#include "wss_client/traffic.h"

namespace wss_client {

class Client::Impl : public std::enable_shared_from_this<Client::Impl> {
 public:
  Impl(std::string url, ClientParams params);

  // Starts the byte-rate sampler and, at debug level, the traffic logger.
  void StartStats();
  // Ends both for good; later calls do nothing.
  void StopStats();

  // The logger of the client's lifetime (with its trace ID) and events carrying "client_id".
  glog::Logger Logger() const;
  // Log lines from now on carry the trace ID of values.
  void SetLogValues(const glog::Context& values);
  glog::Event Debug() const { return Event(glog::Level::kDebug); }
  glog::Event Info() const { return Event(glog::Level::kInfo); }
  glog::Event Warn() const { return Event(glog::Level::kWarn); }
  glog::Event Error() const { return Event(glog::Level::kError); }
  glog::Event Event(glog::Level level) const {
    glog::Event event = Logger().WithLevel(level);
    event.Str("client_id", id_);
    return event;
  }

  // Sets the state and tells the handler, also when it does not change.
  void SetState(const std::string& state);
  // "reconnecting" once ever connected, else "connecting".
  std::string RetryState() const;

  std::shared_ptr<MessageHandler> Handler() const;
  void SetHandler(std::shared_ptr<MessageHandler> handler);
  // Replaces expected with replacement only while expected is still installed.
  void RestoreHandler(const std::shared_ptr<MessageHandler>& expected,
                      std::shared_ptr<MessageHandler> replacement);
  // Calls fn with the handler when there is one; a fault inside it is logged, not thrown.
  void WithHandler(const std::function<void(MessageHandler&)>& fn) const;

  // The connection to write to, or the not-running / no-connection error.
  common::Result<std::shared_ptr<detail::Connection>> ActiveConnection() const;
  // Queues one frame; done gets the outcome (counted as sent on success). Any thread.
  void SendFrameAsync(common::Bytes frame, std::function<void(const common::Status&)> done);
  // Queues one frame and waits for the outcome, except on an I/O thread (see Client).
  common::Status SendFrame(common::Bytes frame);

  // Records and queues the next latency ping.
  void SendPingAsync(std::function<void(const common::Status&)> done);
  void HandlePong(common::ByteView content);
  void HandleLatencyTable(common::ByteView content);
  void SweepPings();

  // Gives up for good: not running, terminally disconnected, lifetime raised, handler told.
  void GiveUp(bool set_disconnected, const std::string& error_text);

  // The connection loop counts itself in and out; Stop waits for the count to reach 0.
  void LoopStarted();
  void LoopEnded();
  void WaitForLoops();

  common::Status Stop();

  static bool OnIoThread();

  const std::string url_;
  const std::string id_;
  const PingParams ping_;
  const detail::Strand strand_;

  // mu_ guards the flags, the state, conn_, lifetime_ and the insecure flag of params_.
  mutable std::shared_mutex mu_;
  ClientParams params_;
  Lifetime lifetime_;
  bool running_ = false;
  bool stop_called_ = false;
  bool connected_ = false;
  bool terminally_disconnected_ = false;
  bool ever_connected_ = false;
  std::string state_ = kStateDisconnected;
  std::shared_ptr<detail::Connection> conn_;

  PingTracker pings_;
  LatencyTable latency_;
  TrafficCounters traffic_;
  std::atomic<std::size_t> unwritten_{0};

 private:
  void ScheduleRateSample();
  void ScheduleTrafficLog();

  mutable std::mutex logger_mu_;
  glog::Logger logger_;

  mutable std::mutex handler_mu_;
  std::shared_ptr<MessageHandler> handler_;

  std::mutex loops_mu_;
  std::condition_variable loops_cv_;
  int loops_ = 0;

  std::atomic<bool> stats_stopped_{false};
  boost::asio::steady_timer rate_timer_;
  boost::asio::steady_timer traffic_timer_;
};

// Runs one connection loop for lifetime (connection_loop.cpp).
void StartConnectionLoop(const std::shared_ptr<Client::Impl>& impl, AuthTokenGetter token_getter,
                         Lifetime lifetime);

}  // namespace wss_client
