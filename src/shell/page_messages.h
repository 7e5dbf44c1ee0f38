#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "shell/events.h"
#include "shell/method_registry.h"

namespace shell {

// The window's side of the bridge: the page sends {"kind": "call", "method": m, "args": [...]}
// or {"kind": "event", "name": n, "data": d} as JSON text. Calls run on a few threads of their
// own, several at once, and reply {"result": v} or {"error": text}; events are answered {} at
// once and reach the bus one at a time, in the order the page sent them.
class PageMessages {
 public:
  using Reply = std::function<void(std::string body)>;

  PageMessages(const MethodRegistry& methods, std::string opener, std::shared_ptr<EventBus> events);
  ~PageMessages();
  PageMessages(const PageMessages&) = delete;
  PageMessages& operator=(const PageMessages&) = delete;

  // reply is called exactly once, on this thread or on a call thread.
  void Handle(std::string_view message, Reply reply);

  // Waits until every message handled so far has been replied to and delivered.
  void Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace shell
