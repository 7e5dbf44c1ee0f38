/*
 * Starts and stops the tests' proxy process and tells tests where to reach it. The constructor
 * picks a free loopback port and makes a temporary directory. It then spawns office_proxy.sh with
 * the options turned into flags, followed by the directory, the port and the names, and sends the
 * script's output to a log in that directory. Finally it polls until the port accepts connections,
 * and Ready reports the result. The destructor ends the process with SIGTERM, waits for it and
 * removes the directory, so the log that Log reads is gone after destruction.
 */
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
#include <vector>

#include "support/eventually.h"

extern char** environ;

namespace test_support {
namespace {

// Binding to port 0 makes the kernel choose an unused loopback port; getsockname reads that choice
// back before the socket is closed and the number is handed to the proxy.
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

// A completed connect means something is listening on the loopback port; this is the readiness
// probe the constructor polls.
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
  // Both root and a tinyproxy on PATH are needed; command -v exits 0 only when it finds the
  // command.
  return ::geteuid() == 0 && std::system("command -v tinyproxy >/dev/null") == 0;
}

TestProxy::TestProxy(const ProxyOptions& options) : options_(options), port_(FreeTCPPort()) {
  std::string pattern = (std::filesystem::temp_directory_path() / "tovra-proxy-XXXXXX").string();
  dir_ = ::mkdtemp(pattern.data());
  std::vector<std::string> args = {TOVRA_TEST_SUPPORT_DIR "/office_proxy.sh"};
  if (!options.User.empty()) {
    args.insert(args.end(), {"--basic-auth", options.User, options.Password});
  }
  if (options.OnlyConnectPort != 0) {
    args.insert(args.end(), {"--connect-port", std::to_string(options.OnlyConnectPort)});
  }
  // The positional arguments come after every flag: directory, port, then each name.
  args.insert(args.end(), {dir_.string(), std::to_string(port_)});
  args.insert(args.end(), options.Names.begin(), options.Names.end());
  std::vector<char*> argv;
  // argv points into the strings held by args, so args must outlive the posix_spawn call below.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const std::string log = (dir_ / "tinyproxy.log").string();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in order: the log file is opened as stdout, and the dup2 below
  // then makes stderr share it.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // A failed spawn leaves pid_ at -1, which makes Ready false and makes the destructor skip the
  // kill and wait.
  if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  // Only a running process is probed; ready_ is whatever Eventually returns for the port accepting
  // connections.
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
