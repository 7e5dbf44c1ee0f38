#pragma once

#include <string>

#include "common/error.h"

namespace controller {

// What the local API needs from the controller to act on a PIN sent by another copy of the
// program: exchange it for a token, then hold that token until the user agrees to connect.
class PinConnector {
 public:
  virtual ~PinConnector() = default;
  virtual common::Result<std::string> GetToken(const std::string& pin) = 0;
  virtual common::Status HoldForConfirmation(const std::string& token) = 0;
};

}  // namespace controller
