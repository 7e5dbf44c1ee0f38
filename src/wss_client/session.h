#pragma once

// Internal to the relay client: the loops of one established connection.

#include <boost/asio/steady_timer.hpp>
#include <functional>
#include <memory>

#include "wss_client/client_impl.h"

namespace wss_client {

// Runs, for one connection, the read loop, the keep-alive loop and (when enabled) the latency
// ping loop, all on the client's strand. The first of them to end reports the connection as
// lost, once. Every member runs on the strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::shared_ptr<Client::Impl> impl, std::shared_ptr<detail::Connection> conn,
          Lifetime lifetime, std::function<void()> on_lost);

  void Start();
  // The client's lifetime was raised: the keep-alive and ping loops end and report.
  void OnLifetimeRaised();
  // The connection is being taken down: the loops that still run end without reporting.
  void End();

 private:
  void OnMessage(common::ByteView raw);
  void OnReadEnd(const detail::ReadEnd& end);

  void ScheduleKeepAlive();
  void KeepAliveTick();
  void EndKeepAlive();

  void StartPingLoop();
  void SchedulePing();
  void ScheduleSweep();
  void PingTick();
  void EndPingLoop();

  void ReportLost();

  std::shared_ptr<Client::Impl> impl_;
  std::shared_ptr<detail::Connection> conn_;
  Lifetime lifetime_;
  std::function<void()> on_lost_;

  boost::asio::steady_timer keep_alive_timer_;
  boost::asio::steady_timer ping_timer_;
  boost::asio::steady_timer sweep_timer_;
  bool keep_alive_running_ = false;
  bool ping_loop_running_ = false;
};

}  // namespace wss_client
