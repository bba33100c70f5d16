/*
 * Makes TLS test certificates by running openssl commands in a temporary directory. Two
 * self-signed authorities come first; then each leaf gets a key and a request, which the first
 * authority signs. Last, the files that brokers and clients load are made readable for other
 * users.
 */
#include "tests/support/test_certificates.h"

#include <sys/stat.h>

#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace uvivi::testing {
namespace {

// The command's output is discarded, so the exception carries the command itself; the first
// failure ends the construction.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
    throw std::runtime_error("certificate command failed: " + command);
  }
}

}  // namespace

TestCertificates::TestCertificates(const std::string& brokerAddress) {
  const std::string d = dir_.path();
  ::chmod(d.c_str(), 0755);  // the broker drops its privileges before it reads them
  // P-256 keys: quick to make, and every broker and client here takes them.
  const std::string newKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const auto ca = [&](const std::string& name, const std::string& subject) {
    run(fmt::format("openssl req -x509 {} -days 2 -subj '/CN={}' -keyout '{}/{}.key' -out '{}/{}.pem'", newKey,
                    subject, d, name, d, name));
  };
  const auto leaf = [&](const std::string& name, const std::string& subject, const std::string& altNames,
                        int days = 2) {
    // The names go through an extension file because signing a request does not by default copy
    // the extensions it asks for.
    dir_.write(name + ".ext", fmt::format("subjectAltName={}\n", altNames));
    run(fmt::format("openssl req {} -subj '/CN={}' -keyout '{}/{}.key' -out '{}/{}.csr'", newKey, subject, d, name, d,
                    name));
    run(fmt::format("openssl x509 -req -in '{0}/{1}.csr' -CA '{0}/ca.pem' -CAkey '{0}/ca.key' -CAcreateserial "
                    "-days {2} -extfile '{0}/{1}.ext' -out '{0}/{1}.pem'",
                    d, name, days));
  };
  // Must come before every leaf(), which signs with ca.pem and ca.key.
  ca("ca", "uvivi test CA");
  ca("other-ca", "uvivi other CA");
  leaf("server", "broker", fmt::format("IP:{}", brokerAddress));
  leaf("other-name", "other.test", "DNS:other.test");
  leaf("localhost", "localhost", "DNS:localhost");
  leaf("expired", "broker", fmt::format("IP:{}", brokerAddress), /*days=*/-1);  // ended a day ago
  leaf("client", "truck-1", "DNS:truck-1");
  // A broker running as another user must be able to read the keys too. The authorities' keys are
  // not listed, as only the signing above uses them.
  for (const char* f : {"ca.pem", "server.pem", "server.key", "other-name.pem", "other-name.key", "localhost.pem",
                        "localhost.key", "expired.pem", "expired.key", "client.pem",
                        "client.key", "other-ca.pem"}) {
    ::chmod(dir_.file(f).c_str(), 0644);
  }
}

}  // namespace uvivi::testing
