/*
 * Builds test X.509 certificates with OpenSSL and turns them into PEM text. Every OpenSSL object
 * is held by a unique_ptr whose deleter calls the matching free function, and every failed step
 * throws through Check. The steps run in order: NewKey, NewCertificate, AddExtension, Sign, ToPEM.
 * MakeSelfSignedCertificate uses the certificate as its own issuer. TestAuthority keeps its CA key
 * and certificate alive in Keys, so Issue can sign leaf certificates with them.
 */
#include "support/certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio/buffer.hpp>
#include <stdexcept>

namespace test_support {
namespace {

// The free function is a template argument, so each alias below has a stateless deleter and stores
// no function pointer.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key NewKey() {
  Key key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Check(key != nullptr, "key generation");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // issuer fills the authority side and cert the subject side that an extension value may refer
  // to.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  // Position -1 appends the extension; on failure the value text itself becomes the exception
  // message.
  Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, value);
}

// issuer null: self-signed.
Cert NewCertificate(EVP_PKEY* key, const char* commonName, long serial, X509* issuer) {
  Cert cert(X509_new());
  // Version value 2 means X.509 v3, the version that carries extensions.
  Check(cert && X509_set_version(cert.get(), 2) == 1, "version");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  // Valid from one hour before now (-3600 s) to one day after (86400 s).
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  Check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Without an issuer, the subject name doubles as the issuer name, making the certificate
  // self-issued.
  Check(X509_set_issuer_name(cert.get(),
                             issuer != nullptr ? X509_get_subject_name(issuer) : name) == 1,
        "issuer");
  return cert;
}

void Sign(X509* cert, EVP_PKEY* key) {
  Check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");
}

template <class Write>
std::string PEM(Write write) {
  Bio bio(BIO_new(BIO_s_mem()));
  Check(bio && write(bio.get()) == 1, "PEM");
  char* data = nullptr;
  // data points into the BIO's own buffer, so the string copies it before bio is freed on return.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

CertificateAndKey ToPEM(X509* cert, EVP_PKEY* key) {
  // The private key is written unencrypted: no cipher and no passphrase.
  return {PEM([&](BIO* bio) { return PEM_write_bio_X509(bio, cert); }), PEM([&](BIO* bio) {
            return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

CertificateAndKey MakeSelfSignedCertificate(const std::string& subjectAltName) {
  const Key key = NewKey();
  const Cert cert = NewCertificate(key.get(), "tovra test", 1, nullptr);
  AddExtension(cert.get(), cert.get(), NID_subject_alt_name, subjectAltName.c_str());
  Sign(cert.get(), key.get());
  return ToPEM(cert.get(), key.get());
}

}  // namespace

struct TestAuthority::Keys {
  Key key;
  Cert cert;
};

TestAuthority::TestAuthority() : keys_(std::make_unique<Keys>()) {
  keys_->key = NewKey();
  keys_->cert = NewCertificate(keys_->key.get(), "tovra test authority", 1, nullptr);
  // basicConstraints CA:TRUE and keyUsage keyCertSign, both critical, mark the certificate as an
  // issuer; extensions must be added before Sign, since signing covers them.
  AddExtension(keys_->cert.get(), keys_->cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(keys_->cert.get(), keys_->cert.get(), NID_key_usage, "critical,keyCertSign");
  Sign(keys_->cert.get(), keys_->key.get());
  // Only the certificate's PEM is kept; the key stays in keys_ for Issue to sign with.
  certPEM_ = ToPEM(keys_->cert.get(), keys_->key.get()).CertPEM;
}

TestAuthority::~TestAuthority() = default;

CertificateAndKey TestAuthority::Issue(const std::string& subjectAltName) const {
  // One process-wide atomic counter shared by every authority: the first leaf gets 101, the next
  // 102, even across threads.
  static std::atomic<long> serial = 100;
  const Key key = NewKey();
  // The issuer name comes from the authority's certificate, and the public key is the new leaf's
  // own; the authority's key signs it below.
  const Cert cert = NewCertificate(key.get(), "tovra test leaf", ++serial, keys_->cert.get());
  AddExtension(cert.get(), keys_->cert.get(), NID_subject_alt_name, subjectAltName.c_str());
  Sign(cert.get(), keys_->key.get());
  return ToPEM(cert.get(), key.get());
}

void InstallCertificate(boost::asio::ssl::context& server, const CertificateAndKey& certificate) {
  // Reads PEM; a leaf from Issue holds only the leaf, so a client needs the authority's CertPEM
  // separately.
  server.use_certificate_chain(boost::asio::buffer(certificate.CertPEM));
  server.use_private_key(boost::asio::buffer(certificate.KeyPEM), boost::asio::ssl::context::pem);
}

std::string InstallSelfSignedCertificate(boost::asio::ssl::context& server) {
  const auto certificate = MakeSelfSignedCertificate("IP:127.0.0.1,DNS:localhost");
  InstallCertificate(server, certificate);
  return certificate.CertPEM;
}

}  // namespace test_support
