#pragma once

#include <memory>

#include "common/error.h"
#include "common/text.h"
#include "controller/base/binding.h"

namespace controller {

// A tool's frame, behind its routing header, onto the binding's relay connection.
common::Status ForwardC2SKNX(const std::shared_ptr<WSSClientComponent>& client,
                             const common::Bytes& content);

// A home's frame to the tool its routing header names, through the local server the tool
// talks to, with the frame's endpoint rewritten to that server.
common::Status ForwardS2CKNX(const BindingPtr& binding, const common::Bytes& content);

}  // namespace controller
