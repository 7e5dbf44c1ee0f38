/*
 * Sends one HTTP/1.1 request to a loopback port with Boost.Beast, reads the whole reply, then
 * shuts the socket down and returns the status, headers and body.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>

namespace shell_test {

HttpReply Request(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers, const std::string& body) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  boost::asio::io_context io;
  beast::tcp_stream stream(io);
  // A failed connect throws, which the tests use to see that a port has closed.
  stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::loopback(),
                                                static_cast<unsigned short>(port)));
  http::request<http::string_body> req{http::string_to_verb(method), target, 11};
  for (const auto& [name, value] : headers) req.set(name, value);
  // HTTP/1.1 requires Host; a Host header given by the caller is kept.
  if (!req.count(http::field::host))
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  req.body() = body;
  // Sets Content-Length from the body, so an empty body is sent with a length of zero.
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Lower-cases header names so lookups don't depend on the server's spelling. A repeated header
    // keeps only its last value.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.headers[name] = std::string(field.value());
  }
  reply.body = res.body();
  // Shutdown errors are ignored because the reply has already been read.
  beast::error_code ignored;
  stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  return reply;
}

}  // namespace shell_test
