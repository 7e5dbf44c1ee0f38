#pragma once

// The listener and the HTTP and WebSocket connections it accepts.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <memory>

#include "common/error.h"
#include "switchboard_sim/hub.h"

namespace switchboard_sim {

class Listener : public Connection, public std::enable_shared_from_this<Listener> {
 public:
  // tls, when given, must outlive every connection.
  Listener(boost::asio::io_context& io, boost::asio::ssl::context* tls);

  // Binds (with address reuse, so that a restart gets the same port at once) and listens.
  common::Status Open(const boost::asio::ip::tcp::endpoint& endpoint);
  // Accepts connections for hub from now on.
  void Serve(std::shared_ptr<Hub> hub);
  std::uint16_t Port() const;
  void Drop() override;

 private:
  void Accept();

  std::shared_ptr<Hub> hub_;
  boost::asio::ssl::context* tls_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace switchboard_sim
