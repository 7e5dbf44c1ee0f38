#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "controller/base/binding.h"

namespace controller {

// What the bridging part asks of the layer that owns the binding table; it reaches that layer
// only through this.
class BridgingHost {
 public:
  virtual ~BridgingHost() = default;
  // Every binding of the table.
  virtual std::vector<BindingPtr> SnapshotBindings() const = 0;
  // The binding's relay client as it is now; null when it has none.
  virtual std::shared_ptr<WSSClientComponent> BindingRelayClient(
      const UDPtoWSSBinding& binding) const = 0;
  // Runs publish while the binding cannot begin to close, so that what it adds is either seen
  // by the disconnect or never added; false, without running it, once the binding is closing.
  virtual bool PublishUnlessClosing(const UDPtoWSSBinding& binding,
                                    const std::function<void()>& publish) const = 0;
};

}  // namespace controller
