// The TLS side of the broker connections: one OpenSSL context, made once
// from the settings and shared by every client that uses it, so that a fleet
// of connections loads its CA and certificate once. The broker's certificate
// is verified against the CA file and the broker's host name (or address),
// unless `insecure` is set; a client certificate and key are given
// together or not at all. A broker named by a host name is asked for that
// name in every handshake (SNI), although the client library connects to
// its address.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/service/common/result.h"
#include "core/service/state/settings.h"

struct ssl_ctx_st;
struct ssl_st;

namespace uvivi {

class TlsContext {
 public:
  // `host` is the broker's name or address as configured; the certificate
  // must name it. Errors name the file that could not be used:
  // "\"ca_file\" <path>: <reason>".
  static Result<std::shared_ptr<TlsContext>> create(const TlsSettings& files, const std::string& host);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  ssl_ctx_st* native() const { return ctx_; }

 private:
  explicit TlsContext(ssl_ctx_st* ctx) : ctx_(ctx) {}
  static void onHandshakeStep(const struct ssl_st* ssl, int where, int ret);
  ssl_ctx_st* ctx_;
  std::string serverName_;  // empty for a numeric address
};

// The TLS contexts of a process's broker connections, each made for the
// host it verifies: one per broker address (the settings' hosts, in order),
// and for the credentials with a certificate of their own one per
// credential and address. Empty for plain TCP.
struct BrokerTlsContexts {
  std::vector<std::shared_ptr<const TlsContext>> byHost;
  // [credential][host]; an entry without a certificate of its own is empty
  // and takes byHost.
  std::vector<std::vector<std::shared_ptr<const TlsContext>>> byCredential;

  // The context of a connection to broker address `host` with the login of
  // `credential` (none: the settings' own); none for plain TCP.
  std::shared_ptr<const TlsContext> of(size_t host, std::optional<size_t> credential = std::nullopt) const {
    if (credential && *credential < byCredential.size() && host < byCredential[*credential].size()) {
      return byCredential[*credential][host];
    }
    return host < byHost.size() ? byHost[host] : nullptr;
  }
};

// Why a handshake was refused, from the verification result of the
// connection (0 when the certificate was accepted) and OpenSSL's own text:
// "unknown CA", "host-name mismatch", "expired certificate" or "handshake
// failure", followed by the detail.
std::string tlsFailureText(long verifyResult, const std::string& detail);

}  // namespace uvivi
