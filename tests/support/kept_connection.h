#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "support/eventually.h"

namespace test_support {

// A client connection to 127.0.0.1 that stays open across requests, for tests of what a
// listener does with many connections at once. Blocking, each wait bounded by kEventLimit.
class KeptConnection {
 public:
  explicit KeptConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
      Close();
    }
  }
  ~KeptConnection() { Close(); }
  KeptConnection(const KeptConnection&) = delete;
  KeptConnection& operator=(const KeptConnection&) = delete;

  // The status of the answer to a GET of target on this connection, kept alive; 0 when the
  // connection ended before a whole answer came.
  int Get(const std::string& target, const std::string& host) {
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: keep-alive\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
                       static_cast<ssize_t>(request.size())) {
      return 0;
    }
    std::string reply;
    std::size_t head_end = std::string::npos;
    while ((head_end = reply.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadMore(reply)) return 0;
    }
    std::size_t length = 0;
    if (const auto at = Lower(reply.substr(0, head_end)).find("content-length:");
        at != std::string::npos) {
      length = std::strtoul(reply.c_str() + at + 15, nullptr, 10);
    }
    while (reply.size() < head_end + 4 + length) {
      if (!ReadMore(reply)) return 0;
    }
    return reply.starts_with("HTTP/1.1 ") ? std::atoi(reply.c_str() + 9) : 0;
  }

  // True when the server closes the connection (or resets it) without sending anything.
  bool EndedByServer() {
    std::string got;
    return !ReadMore(got) && got.empty() && !timedOut_;
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  static std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return text;
  }

  // False at the end of the connection, an error or when nothing came within kEventLimit.
  bool ReadMore(std::string& into) {
    if (fd_ < 0) return false;
    pollfd ready{fd_, POLLIN, 0};
    const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(kEventLimit);
    if (::poll(&ready, 1, static_cast<int>(limit.count())) <= 0) {
      timedOut_ = true;
      return false;
    }
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    into.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  bool timedOut_ = false;
};

}  // namespace test_support
