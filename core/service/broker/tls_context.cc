/*
 * Builds the OpenSSL client context that broker connections share, and words handshake failures
 * for people. Creation rejects inconsistent settings and unreadable files first, then allocates
 * the context and configures it step by step, stopping at the first error. For a broker named by
 * host name, the context also keeps a plain pointer back to its owner, which the handshake
 * callback reads, so the owner must outlive the handshakes made from it.
 */
#include "core/service/broker/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>

namespace uvivi {
namespace {

std::string lastOpenSslError() {
  // The error queue belongs to the thread and this call takes its oldest entry; the rest is
  // cleared so that a later failure cannot report a leftover.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

// A file that cannot be opened says why in the system's words, before
// OpenSSL's parse errors would hide it. Opened without blocking, and only a
// regular file passes: OpenSSL would wait for ever on a FIFO's writer.
Status readable(const char* key, const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Error(fmt::format("\"{}\" {}: {}", key, path, std::strerror(errno)));
  struct stat st {};
  // The open descriptor is examined, not the path again, and a failing fstat counts as not
  // regular.
  const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular) return Error(fmt::format("\"{}\" {}: not a regular file", key, path));
  return {};
}

}  // namespace

Result<std::shared_ptr<TlsContext>> TlsContext::create(const TlsSettings& files, const std::string& host) {
  // The two flags differ exactly when one file of the pair is given: with only a key, certFile is
  // empty and the message asks for "cert_file".
  if (files.certFile.empty() != files.keyFile.empty()) {
    return Error(files.certFile.empty() ? "\"key_file\" needs \"cert_file\"" : "\"cert_file\" needs \"key_file\"");
  }
  if (files.caFile.empty() && !files.insecure) return Error("\"ca_file\" is required unless \"insecure\" is true");
  for (const auto& [key, path] : {std::pair{"ca_file", &files.caFile}, std::pair{"cert_file", &files.certFile},
                                  std::pair{"key_file", &files.keyFile}}) {
    // An empty path means not configured; for "ca_file" that gets here only with insecure set.
    if (path->empty()) continue;
    if (auto err = readable(key, *path); !err.ok()) return err.error();
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return Error(lastOpenSslError());
  // From here the context has an owner, so each early return below frees it through the
  // destructor.
  std::shared_ptr<TlsContext> owned(new TlsContext(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Idle connections give their buffers back: a fleet of them adds up.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  boost::system::error_code notAddress;
  boost::asio::ip::make_address(host, notAddress);
  if (notAddress) {
    owned->serverName_ = host;
    SSL_CTX_set_app_data(ctx, owned.get());
    SSL_CTX_set_info_callback(ctx, &TlsContext::onHandshakeStep);
  }
  // A configured CA file is loaded even when insecure is set, so a broken one still fails
  // creation.
  if (!files.caFile.empty() && SSL_CTX_load_verify_locations(ctx, files.caFile.c_str(), nullptr) != 1) {
    return Error(fmt::format("\"ca_file\" {}: {}", files.caFile, lastOpenSslError()));
  }
  if (!files.certFile.empty()) {
    if (SSL_CTX_use_certificate_chain_file(ctx, files.certFile.c_str()) != 1) {
      return Error(fmt::format("\"cert_file\" {}: {}", files.certFile, lastOpenSslError()));
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, files.keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      return Error(fmt::format("\"key_file\" {}: {}", files.keyFile, lastOpenSslError()));
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
      return Error(fmt::format("\"key_file\" {}: does not match \"cert_file\" {}", files.keyFile, files.certFile));
    }
  }
  if (files.insecure) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  } else {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
    // Chain verification alone would accept a certificate the CA issued for another host; this
    // ties it to the configured one.
    const int set = notAddress ? X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size())
                               : X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    if (set != 1) return Error(fmt::format("broker host {}: {}", host, lastOpenSslError()));
  }
  return owned;
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// The client library names the address it connected to as the server name;
// before the first message of the handshake is made, the broker's own name
// replaces it.
void TlsContext::onHandshakeStep(const SSL* ssl, int where, int) {
  // OpenSSL calls this for many events, with `where` as a bit mask; only the start of a handshake
  // matters.
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  const auto* self = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (self && !self->serverName_.empty()) SSL_set_tlsext_host_name(const_cast<SSL*>(ssl), self->serverName_.c_str());
}

// An expired certificate with detail "d" gives "TLS expired certificate: certificate has expired
// (d)"; an accepted one gives "TLS handshake failure: d".
std::string tlsFailureText(long verifyResult, const std::string& detail) {
  std::string cause;
  switch (verifyResult) {
    case X509_V_OK:
      cause = "handshake failure";
      break;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
      cause = "unknown CA";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      cause = "host-name mismatch";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      cause = "expired certificate";
      break;
    case X509_V_ERR_CERT_NOT_YET_VALID:
      cause = "certificate not yet valid";
      break;
    default:
      cause = "certificate refused";
      break;
  }
  // OpenSSL's text for X509_V_OK is "ok", which would mislead inside a failure message.
  const std::string verify = verifyResult == X509_V_OK ? "" : X509_verify_cert_error_string(verifyResult);
  if (verify.empty()) return fmt::format("TLS {}: {}", cause, detail);
  return fmt::format("TLS {}: {} ({})", cause, verify, detail);
}

}  // namespace uvivi
