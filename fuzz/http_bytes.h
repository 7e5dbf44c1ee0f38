#pragma once

// Feeds raw request bytes to a Beast parser as a connection that then closes would: all of
// them, then the end of the stream.

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>

namespace fuzz {

template <class Parser>
boost::beast::error_code ParseRequest(std::string_view bytes, Parser& parser) {
  namespace http = boost::beast::http;
  boost::beast::error_code ec;
  parser.eager(true);
  while (!parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more && used > 0) {
      ec = {};
      continue;
    }
    if (ec != http::error::need_more) return ec;
    // Nothing more will come: the peer closed.
    ec = {};
    if (!parser.got_some()) return http::error::end_of_stream;
    parser.put_eof(ec);
    return ec;
  }
  return ec;
}

}  // namespace fuzz
