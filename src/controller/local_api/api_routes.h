#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "controller/local_api/api_server.h"
#include "controller/local_api/pin_connector.h"

namespace controller {

// The local API's three routes and the checks that keep web pages out.
struct APIRoutes {
  int Port = 0;
  std::string ComponentName;
  std::weak_ptr<PinConnector> Connector;
  std::shared_ptr<const std::atomic<bool>> Running;
  // Set while a forwarded PIN is exchanged and connected: one at a time, so that a local caller
  // cannot fill the task pool with exchanges that each wait on the network.
  std::shared_ptr<std::atomic<bool>> PinExchanging;

  // Never blocks: a PIN is exchanged and connected on a task of its own.
  APIResponse Handle(const APIRequest& request) const;
};

// Exchanges a forwarded PIN and holds the token until the user answers, logging the outcome.
// Blocks for as long as the exchange takes.
void HoldForwardedPIN(const std::weak_ptr<PinConnector>& connector, const std::string& pin);

}  // namespace controller
