// Certificates for TLS tests, made with the openssl command in a directory
// of their own: a CA, a server certificate for one broker address, an
// expired one, one for another host name, one for localhost, a client
// certificate, and a second CA that signed none of them.
#pragma once

#include <string>

#include "tests/support/test_files.h"

namespace uvivi::testing {

class TestCertificates {
 public:
  // `brokerAddress` is the numeric address the server certificate names.
  explicit TestCertificates(const std::string& brokerAddress);

  std::string caFile() const { return dir_.file("ca.pem"); }
  std::string otherCaFile() const { return dir_.file("other-ca.pem"); }
  std::string serverCert() const { return dir_.file("server.pem"); }
  std::string serverKey() const { return dir_.file("server.key"); }
  // Names only "other.test", not the broker's address.
  std::string otherNameCert() const { return dir_.file("other-name.pem"); }
  std::string otherNameKey() const { return dir_.file("other-name.key"); }
  // For the broker's address, but it ended a day ago.
  std::string expiredCert() const { return dir_.file("expired.pem"); }
  std::string expiredKey() const { return dir_.file("expired.key"); }
  // Names only "localhost".
  std::string localhostCert() const { return dir_.file("localhost.pem"); }
  std::string localhostKey() const { return dir_.file("localhost.key"); }
  std::string clientCert() const { return dir_.file("client.pem"); }
  std::string clientKey() const { return dir_.file("client.key"); }

 private:
  TempDir dir_;
};

}  // namespace uvivi::testing
