/*
 * Provides loopback HTTP(S) peers for tests. TestHTTPServer binds an ephemeral port and runs an
 * accept thread that starts one thread per connection; that thread optionally completes a TLS
 * handshake, reads one request, records it as a SeenRequest and writes whatever Reply the test's
 * Answer callback returns. The recorded requests, the accept count, the connection threads and the
 * stopping flag share one mutex, so a test can call Requests() and Connections() while connections
 * are being served. RawConnection, Request and RoundTrip form the client side, with a five-second
 * deadline on each operation. HomeTokenForPIN builds an unsigned token from a fixed payload for a
 * given PIN and relay URL.
 */
#pragma once

// Real HTTP(S) peers on 127.0.0.1 for the PIN exchange and local API tests: a small threaded
// server whose answers a test chooses, a blocking client that sends exactly the bytes a test
// wants, a self-signed certificate maker and a log line catcher.

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/certificates.h"
#include "support/foreign_program.h"
#include "support/tokens.h"

namespace tovra_test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

// A port that was free a moment ago (bound to 0, then released).
// An unsigned connection token for the home "home-<pin>", version 1.2, on the relay at relayURL:
// what the token servers of the tests hand out for every PIN.
inline std::string HomeTokenForPIN(const std::string& pin, const std::string& relayURL) {
  using json = nlohmann::json;
  // Only the device UUID and the relay API vary with the arguments, so every PIN yields a token of
  // the same shape.
  const json payload = {{"iat", 1000},
                        {"exp", 4102444800},
                        {"role", "integrator"},
                        {"device",
                         {{"DeviceUUID", "home-" + pin},
                          {"KNXRemoteAccessVersion", "1.2"},
                          {"KNXRemoteAccessProtocolVersion", 1}}},
                        {"relay", {{"API", relayURL}, {"Country", "de"}}}};
  return test_support::UnsignedToken(payload);
}

// Nothing holds the port once the acceptor is destroyed on return, so a caller that binds it later
// can find it taken.
inline int FreePort() {
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::address_v4::loopback(), 0));
  return acceptor.local_endpoint().port();
}

// Headers that are absent come back as empty strings, and Origin is recorded only as present or
// absent.
struct SeenRequest {
  std::string Method;
  std::string Target;
  std::string Host;
  std::string ContentType;
  bool HasOrigin = false;
  std::string Body;
  // Empty for plain HTTP and when the TLS client sent no server name.
  std::string ServerName;  // SNI of a TLS connection
};

// Exchange checks Hold before CutBody, so a reply with both set never writes anything.
struct Reply {
  int Status = 200;
  std::string Body;
  // Never answer; the connection is held until the server is destroyed.
  bool Hold = false;
  // Send the status line and headers announcing a longer body than is sent, then close.
  bool CutBody = false;
};

// One thread accepts; one thread per connection reads one request and answers it.
class TestHTTPServer {
 public:
  using Answer = std::function<Reply(const SeenRequest&)>;

  // On 127.0.0.1, or on [::1] with ipv6.
  explicit TestHTTPServer(Answer answer,
                          std::optional<test_support::CertificateAndKey> tls = std::nullopt,
                          bool ipv6 = false)
      : answer_(std::move(answer)),
        loopback_(ipv6 ? net::ip::address(net::ip::address_v6::loopback())
                       : net::ip::address(net::ip::address_v4::loopback())),
        acceptor_(io_, tcp::endpoint(loopback_, 0)) {
    // The certificate is installed before the accept thread starts, because Serve reads tls_
    // without taking the mutex.
    if (tls) {
      tls_.emplace(ssl::context::tls_server);
      test_support::InstallCertificate(*tls_, *tls);
    }
    // Port 0 was bound above, so the port the kernel chose is read back here for Port() and URL().
    port_ = acceptor_.local_endpoint().port();
    // Started last, after every member that AcceptLoop touches has been initialised.
    acceptThread_ = std::thread([this] { AcceptLoop(); });
  }

  // Shutdown runs in this order: set stopping_ under the lock, wake held connections, unblock
  // accept with a throwaway connection, then join the accept thread before the connection threads
  // so connections_ stops growing before it is iterated.
  ~TestHTTPServer() {
    {
      std::lock_guard guard(mu_);
      stopping_ = true;
    }
    // Held Exchange calls wait on released_ until stopping_ is true, so they can return only after
    // this.
    released_.notify_all();
    {
      // Wakes the blocking accept.
      net::io_context io;
      tcp::socket poke(io);
      beast::error_code ignored;
      // AcceptLoop sees stopping_ once this connection is accepted, and it exits without serving
      // it.
      poke.connect(tcp::endpoint(loopback_, port_), ignored);
    }
    acceptThread_.join();
    for (auto& t : connections_) t.join();
  }

  int Port() const { return port_; }
  std::string URL(
      const std::string& host = "127.0.0.1",
      const std::string& path = "/api/remote-access/pinwarden/connection-details") const {
    // The scheme follows whether a TLS context was given. The host changes only the URL text, so a
    // test can name another host for SNI while the server stays on the loopback address it bound.
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }
  // Returns a copy, so a test can inspect it while connection threads keep appending.
  std::vector<SeenRequest> Requests() const {
    std::lock_guard guard(mu_);
    return seen_;
  }
  // Counts every accepted socket, including ones whose handshake or request later failed, but not
  // the destructor's wake-up connection.
  int Connections() const {
    std::lock_guard guard(mu_);
    return accepted_;
  }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      beast::error_code ec;
      acceptor_.accept(socket, ec);
      // The lock is taken before stopping_ is read and is held while the new thread is appended to
      // connections_.
      std::lock_guard guard(mu_);
      if (stopping_) return;
      // An accept error skips this socket and the loop keeps listening.
      if (ec) continue;
      ++accepted_;
      // The socket is moved into a shared_ptr captured by the lambda, which moves it into Serve
      // when the thread runs.
      connections_.emplace_back([this, s = std::make_shared<tcp::socket>(
                                           std::move(socket))]() mutable { Serve(std::move(*s)); });
    }
  }

  void Serve(tcp::socket socket) {
    beast::error_code ec;
    if (!tls_) return Exchange(socket, {});
    ssl::stream<tcp::socket&> stream(socket, *tls_);
    // A failed handshake drops the connection without recording a request.
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    // The server name is read from the OpenSSL handle after the handshake; it is null when the
    // client sent none.
    const char* sni = SSL_get_servername(stream.native_handle(), TLSEXT_NAMETYPE_host_name);
    Exchange(stream, sni != nullptr ? sni : "");
  }

  // Reads exactly one request, records it, then writes one response; a second request on the same
  // connection is never read.
  template <class Stream>
  void Exchange(Stream& stream, const std::string& serverName) {
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    beast::error_code ec;
    http::read(stream, buffer, request, ec);
    // A request that fails to parse is neither recorded nor answered.
    if (ec) return;
    SeenRequest seen{std::string(request.method_string()),
                     std::string(request.target()),
                     std::string(request[http::field::host]),
                     std::string(request[http::field::content_type]),
                     request.count(http::field::origin) > 0,
                     request.body(),
                     serverName};
    {
      std::lock_guard guard(mu_);
      // The request is recorded before answer_ runs, so Requests() already shows it while a held
      // reply is pending.
      seen_.push_back(seen);
    }
    // answer_ runs on this connection's thread without the lock, so concurrent connections may
    // call it at the same time.
    const Reply reply = answer_(seen);
    if (reply.Hold) {
      std::unique_lock lock(mu_);
      // The lock is released while waiting, and the thread returns only after the destructor sets
      // stopping_.
      released_.wait(lock, [this] { return stopping_; });
      return;
    }
    if (reply.CutBody) {
      // The head is written by hand so that Content-Length can exceed the body. For a 5-byte body
      // it announces 105 bytes and sends 5, and the socket closes when Serve returns.
      const std::string head = "HTTP/1.1 " + std::to_string(reply.Status) +
                               " X\r\nContent-Length: " + std::to_string(reply.Body.size() + 100) +
                               "\r\n\r\n" + reply.Body;
      net::write(stream, net::buffer(head), ec);
      return;
    }
    // 11 is HTTP/1.1 in Beast's numbering. keep_alive(false) marks the single exchange per
    // connection, and prepare_payload sets Content-Length from the body.
    http::response<http::string_body> response(static_cast<http::status>(reply.Status), 11);
    response.body() = reply.Body;
    response.keep_alive(false);
    response.prepare_payload();
    http::write(stream, response, ec);
  }

  Answer answer_;
  net::io_context io_;
  net::ip::address loopback_;
  tcp::acceptor acceptor_;
  // Empty for plain HTTP; set once in the constructor and read without the lock afterwards.
  std::optional<ssl::context> tls_;
  int port_ = 0;
  std::thread acceptThread_;
  // Guards stopping_, accepted_, connections_ and seen_; it is mutable so the const accessors can
  // lock it.
  mutable std::mutex mu_;
  std::condition_variable released_;
  bool stopping_ = false;
  int accepted_ = 0;
  std::vector<std::thread> connections_;
  std::vector<SeenRequest> seen_;
};

// Headers that are absent come back empty; KeepAlive reports whether the response allows the
// connection to stay open.
struct RawAnswer {
  int Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Allow;
  bool KeepAlive = false;
};

// A blocking client connection to 127.0.0.1 that sends what a test gives it.
class RawConnection {
 public:
  // The connect has a five-second deadline, and a failed connect throws from the constructor.
  explicit RawConnection(int port) : stream_(io_) {
    stream_.expires_after(std::chrono::seconds(5));
    stream_.connect(tcp::endpoint(net::ip::address_v4::loopback(), port));
  }

  // Writes the bytes as they are, with no framing added, so a test can send malformed or partial
  // requests.
  void SendBytes(const std::string& bytes) {
    stream_.expires_after(std::chrono::seconds(5));
    net::write(stream_, net::buffer(bytes));
  }

  void Send(http::request<http::string_body> request) {
    request.prepare_payload();
    stream_.expires_after(std::chrono::seconds(5));
    http::write(stream_, request);
  }

  // buffer_ is a member so that bytes read past this response stay available for the next Read on
  // the same connection; errors and timeouts throw.
  RawAnswer Read() {
    http::response<http::string_body> response;
    stream_.expires_after(std::chrono::seconds(5));
    http::read(stream_, buffer_, response);
    return RawAnswer{static_cast<int>(response.result_int()), response.body(),
                     std::string(response[http::field::content_type]),
                     std::string(response[http::field::allow]), response.keep_alive()};
  }

  // True when the peer closes the connection within limit without sending anything.
  bool ClosedByPeerWithin(std::chrono::nanoseconds limit) {
    // This deadline replaces the five-second one. A timeout error is neither eof nor reset, and
    // neither is a received byte, so both cases give false.
    stream_.expires_after(limit);
    char byte = 0;
    beast::error_code ec;
    stream_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

 private:
  net::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
};

// Content-Type is set to JSON only when a body is given, so an empty body sends no Content-Type.
inline http::request<http::string_body> Request(http::verb method, const std::string& target,
                                                int port, const std::string& body = {}) {
  http::request<http::string_body> request(method, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  if (!body.empty()) request.set(http::field::content_type, "application/json");
  request.body() = body;
  return request;
}

// Uses a fresh connection per call, which closes when it goes out of scope after one response.
inline RawAnswer RoundTrip(int port, http::request<http::string_body> request) {
  RawConnection connection(port);
  connection.Send(std::move(request));
  return connection.Read();
}

}  // namespace tovra_test
