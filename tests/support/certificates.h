#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

namespace test_support {

struct CertificateAndKey {
  std::string CertPEM;
  std::string KeyPEM;
};

// A certificate authority of the test's own: given to a client as its trust anchor, it lets a
// test reach the host-name check, which a self-signed certificate never does (its chain fails
// first).
class TestAuthority {
 public:
  TestAuthority();
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::string& CertPEM() const { return certPEM_; }
  // A fresh P-256 key and a leaf certificate for subjectAltName ("IP:127.0.0.1,DNS:x")
  // signed by this authority, valid from an hour ago for a day.
  CertificateAndKey Issue(const std::string& subjectAltName) const;

 private:
  struct Keys;
  std::unique_ptr<Keys> keys_;
  std::string certPEM_;
};

// Installs certificate and key in a server context.
void InstallCertificate(boost::asio::ssl::context& server, const CertificateAndKey& certificate);

// Installs a fresh self-signed certificate for 127.0.0.1 and localhost in server and returns
// the certificate as PEM.
std::string InstallSelfSignedCertificate(boost::asio::ssl::context& server);

}  // namespace test_support
