#pragma once

#include <map>
#include <string>

// A blocking HTTP/1.1 client for the tests: one request per connection to 127.0.0.1.
namespace shell_test {

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

HttpReply Request(int port, const std::string& method, const std::string& target,
                  const std::map<std::string, std::string>& headers = {},
                  const std::string& body = {});

}  // namespace shell_test
