#include "support/test_proxy.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/eventually.h"

extern char** environ;

namespace test_support {
namespace {

std::uint16_t FreeTCPPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

bool TestProxy::Available() {
  return ::geteuid() == 0 && std::system("command -v tinyproxy >/dev/null") == 0;
}

TestProxy::TestProxy(const ProxyOptions& options) : options_(options), port_(FreeTCPPort()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovra-proxy-XXXXXX").string();
  dir_ = ::mkdtemp(pattern.data());
  {
    std::ofstream hosts(dir_ / "hosts");
    hosts << "127.0.0.1 localhost\n";
    for (const auto& name : options.Names) hosts << "127.0.0.1 " << name << "\n";
  }
  {
    std::ofstream config(dir_ / "tinyproxy.conf");
    config << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogLevel Info\nMaxClients 20\n"
           << "Allow 127.0.0.1\nDisableViaHeader Yes\n";
    if (!options.User.empty()) {
      config << "BasicAuth " << options.User << " " << options.Password << "\n";
    }
    if (options.OnlyConnectPort != 0) config << "ConnectPort " << options.OnlyConnectPort << "\n";
  }
  const std::string script = "mount --bind " + (dir_ / "hosts").string() +
                             " /etc/hosts && exec tinyproxy -d -c " +
                             (dir_ / "tinyproxy.conf").string();
  const std::string log = (dir_ / "tinyproxy.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const char* argv[] = {"unshare", "-m", "sh", "-c", script.c_str(), nullptr};
  if (posix_spawnp(&pid_, "unshare", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ready_ = pid_ > 0 && Eventually([&] { return Accepts(port_); });
}

TestProxy::~TestProxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string TestProxy::URL(bool withCredentials) const {
  const std::string credentials =
      withCredentials ? options_.User + ":" + options_.Password + "@" : std::string();
  return "http://" + credentials + "127.0.0.1:" + std::to_string(port_);
}

std::string TestProxy::Log() const {
  std::ifstream in(dir_ / "tinyproxy.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace test_support
