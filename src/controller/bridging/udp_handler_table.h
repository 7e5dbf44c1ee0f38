#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "controller/base/binding.h"

namespace controller {

// A binding's handler table grows with every endpoint a local tool answers at; these bound it.
inline constexpr std::size_t kMaxUDPHandlersPerBinding = 256;
// A KNXnet/IP tunnel without a frame for this long is closed by the interface.
inline constexpr std::chrono::seconds kUDPHandlerIdleLimit{120};

// Files handler under every key. Keys already filed with this handler are only touched, under
// the read lock; a full table first drops its idle entries, then its least recently used.
void RegisterUDPHandler(UDPtoWSSBinding& binding, const std::vector<std::string>& keys,
                        const std::shared_ptr<KNXUDPtoWSSHandler>& handler);

// The handler filed under key (touching it), or null.
std::shared_ptr<KNXUDPtoWSSHandler> FindUDPHandler(const UDPtoWSSBinding& binding,
                                                   const std::string& key);

// Drops the entries unused for longer than idleLimit; returns how many went.
std::size_t DropIdleUDPHandlers(UDPtoWSSBinding& binding,
                                std::chrono::nanoseconds idleLimit = kUDPHandlerIdleLimit);

}  // namespace controller
