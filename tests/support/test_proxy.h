#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct ProxyOptions {
  // Host names only the proxy can resolve (to 127.0.0.1): a client that reaches them went
  // through the proxy.
  std::vector<std::string> Names = {};
  // Basic authentication the proxy asks for, when not empty.
  std::string User = "";
  std::string Password = "";
  // The only port the proxy tunnels to, when not 0 (others get 403).
  std::uint16_t OnlyConnectPort = 0;
};

// tinyproxy on 127.0.0.1, the office proxy of the tests, in a mount namespace of its own whose
// /etc/hosts names Names: office_proxy.sh beside this file, which the end-to-end tests run too.
// Needs root (for the mount namespace) and tinyproxy.
class TestProxy {
 public:
  static bool Available();

  explicit TestProxy(const ProxyOptions& options);
  ~TestProxy();
  TestProxy(const TestProxy&) = delete;
  TestProxy& operator=(const TestProxy&) = delete;

  bool Ready() const { return ready_; }
  std::uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" when withCredentials.
  std::string URL(bool withCredentials = false) const;
  // What the proxy logged.
  std::string Log() const;

 private:
  std::filesystem::path dir_;
  ProxyOptions options_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace test_support
