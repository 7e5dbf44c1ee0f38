#pragma once

#include <string>

#include "common/error.h"
#include "common/text.h"
#include "controller/base/binding.h"

namespace controller {

// What a binding's relay frames ask of the layer that owns the binding table; the relay part
// reaches that layer only through this.
class RelayFrameSink {
 public:
  virtual ~RelayFrameSink() = default;
  virtual common::Result<BindingPtr> GetBindingByID(const std::string& bindingID) const = 0;
  // A tunnel frame from the home, for the tool its routing header names.
  virtual common::Status ForwardS2CKNX(const BindingPtr& binding, const common::Bytes& content) = 0;
  // An interface the home reports; called on a task of its own.
  virtual common::Status HandleKNXDiscovery(const BindingPtr& binding,
                                            const common::Bytes& content) = 0;
  // The relay ended the binding; called on a task of its own.
  virtual common::Status terminalDisconnectFromRelay(const std::string& bindingID) = 0;
};

}  // namespace controller
