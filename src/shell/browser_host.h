#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "common/error.h"
#include "shell/assets.h"
#include "shell/bridge.h"
#include "shell/events.h"

namespace shell {

// The interface and the bridge over HTTP on 127.0.0.1, on the process's shared I/O runtime:
//   GET  /...            the embedded files
//   POST /bridge/call    {"method": name, "args": [...]} -> 200 {"result": v} or {"error": text}
//   POST /bridge/event   {"name": name, "data": [...]}   -> 204
//   GET  /bridge/events?after=seq  -> 200 {"events": [{"seq", "name", "data"}...], "last": seq}
//        the program's events after seq; without one newer it answers on the next event or
//        empty after 25 s. Without `after`, or with one past `last` (a restarted program), it
//        answers at once with no events, so that the page learns `last`.
// Every request must carry Host "127.0.0.1:<port>"; bridge requests also X-Bridge-Key. Either
// missing or wrong answers 403. Calls run on the task pool and may overlap; events are
// delivered one at a time, in arrival order. After a failed accept the host pauses
// (common::AcceptBackoff).
class BrowserHost {
 public:
  // Connections served at once: a browser opens six per host. One more is closed as soon as it
  // is accepted, so that its client learns at once rather than waiting in the backlog, and a
  // local user cannot spend the file descriptors the rest of the program needs.
  static constexpr std::size_t kMaxConnections = 64;

  BrowserHost(std::span<const Asset> assets, std::shared_ptr<Bridge> bridge,
              std::shared_ptr<EventBus> events);
  ~BrowserHost();
  BrowserHost(const BrowserHost&) = delete;
  BrowserHost& operator=(const BrowserHost&) = delete;

  // Listens on 127.0.0.1:port (0: a free port).
  common::Status Start(int port);
  // Stops listening, closes the connections and waits (a few seconds at most) for calls still
  // running. Safe to call more than once.
  void Stop();

  // Sends the page an event (any thread; a no-op once the host is stopped or gone).
  std::function<void(const std::string& name, const nlohmann::json& data)> Emitter() const;

  int Port() const;
  const std::string& Key() const;
  // "http://127.0.0.1:<port>/?key=<key>"
  std::string StartURL() const;

 private:
  friend class BrowserSession;
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace shell
