#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"

namespace controller {

// One request as the local API's routes see it.
struct APIRequest {
  std::string Method;  // "GET", "POST", ...
  std::string Path;    // target without the query
  bool HasHost = false;
  std::string Host;
  bool HasOrigin = false;
  std::string ContentType;
  std::string Body;
  // The two ends of the connection: the client's and ours.
  std::string PeerAddress;
  std::uint16_t PeerPort = 0;
  std::string LocalAddress;
  std::uint16_t LocalPort = 0;
};

struct APIResponse {
  int Status = 200;
  std::string ContentType;
  std::string Body;
  std::string Allow;  // methods of the path, for 405
  // Logged at error level when writing this answer fails.
  std::string WriteFailureLog;
};

// Runs on the connection's strand; it must not block.
using APIHandler = std::function<APIResponse(const APIRequest&)>;

struct APIServerLimits {
  std::chrono::nanoseconds ReadTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds WriteTimeout = std::chrono::seconds(10);
  std::size_t MaxBodyBytes = 4096;
  // Connections served at once (the page, a second instance and a tool or two need a handful).
  // One more is closed as soon as it is accepted: its client learns at once rather than waiting
  // in the backlog, and a local user cannot spend the process's file descriptors, which relay
  // reconnects and new local servers need.
  int MaxConnections = 32;
};

// An HTTP/1.1 server on 127.0.0.1 over the shared I/O runtime: one listener, one session per
// connection on its own strand, one request at a time per connection. After a failed accept the
// listener pauses (common::AcceptBackoff).
class APIServer {
 public:
  // Binds 127.0.0.1:port and starts accepting.
  static common::Result<std::shared_ptr<APIServer>> Listen(int port, APIHandler handler,
                                                           APIServerLimits limits);
  ~APIServer();
  APIServer(const APIServer&) = delete;
  APIServer& operator=(const APIServer&) = delete;

  // Stops accepting, closes idle connections and lets requests in progress finish, waiting at
  // most timeout for every connection to end. Must not run on an I/O thread of the runtime.
  common::Status Shutdown(std::chrono::nanoseconds timeout);

  struct Core;

 private:
  explicit APIServer(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

}  // namespace controller
