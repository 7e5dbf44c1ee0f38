#pragma once

#include <boost/asio/ssl/context.hpp>
#include <string>

namespace test_support {

// Makes a fresh P-256 key and a self-signed certificate for 127.0.0.1 and localhost, valid
// from an hour ago for a day, installs both in server, and returns the certificate as PEM.
std::string InstallSelfSignedCertificate(boost::asio::ssl::context& server);

}  // namespace test_support
