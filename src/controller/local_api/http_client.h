#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "common/error.h"
#include "controller/local_api/http_url.h"
#include "platform/socket_owner.h"

namespace controller {

struct HTTPPostOptions {
  // Limit for the whole request: resolving, connecting, the TLS handshake, sending the request
  // and reading the whole answer.
  std::chrono::nanoseconds Timeout = std::chrono::seconds(10);
  // PEM certificates trusted in addition to the system's roots, for a private token server.
  std::string ExtraCAPEM;
  // Asked once connected, on a task of the pool, before anything is sent: an error ends the
  // request with it. Connections through a proxy are not asked (the peer is the proxy).
  std::function<common::Status(const platform::SocketAddress& local,
                               const platform::SocketAddress& peer)>
      CheckPeer;
};

struct HTTPAnswer {
  int Status = 0;
  std::string Body;
};

// Where a request failed: before an answer's status line and headers were read (kSend), or
// while reading the answer's body (kReadBody).
enum class HTTPFailureStage { kSend, kReadBody };

struct HTTPFailure {
  HTTPFailureStage Stage;
  common::Error Err;
};

// Sends one POST with a JSON body on the shared I/O runtime and waits for the whole answer.
// https URLs get ordinary certificate and host name verification and SNI. Blocks the calling
// thread, so it must not run on an I/O thread of the shared runtime.
std::expected<HTTPAnswer, HTTPFailure> PostJSON(const HTTPURL& url, std::string body,
                                                const HTTPPostOptions& options);

}  // namespace controller
