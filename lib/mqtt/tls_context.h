// TLS to the broker, its settings: what to trust, which names to check, the
// client's certificate. A context is made anew for every connection attempt
// from the files as they are then, so a renewed certificate or CA file takes
// effect at the next connection without a restart. OpenSSL is loaded (dlopen)
// the first time a context is made or the files are checked.
#pragma once

#include <memory>
#include <string>

#include "lib/sys/result.h"

struct ssl_ctx_st;

namespace mqtt {

struct TlsOptions {
  bool enabled = false;
  /// PEM file of the certificates to trust; empty: the system's trust store.
  std::string caFile;
  /// The name the broker's certificate must hold, also sent as SNI; empty:
  /// the broker's host (an IP address is checked against the IP entries and
  /// not sent as SNI).
  std::string serverName;
  /// A client certificate (PEM, may hold its chain) and its private key
  /// (PEM), for brokers that require one; both or neither.
  std::string certFile;
  std::string keyFile;
  /// false: the broker's certificate and name are not checked at all.
  bool verify = true;
};

/// Which file of TlsOptions a check found unusable; kLibrary: OpenSSL itself
/// could not be loaded, which no setting mends. The `detail` of the errors of
/// checkTlsFiles().
enum class TlsFile { kCA = 1, kCertificate, kKey, kLibrary };

/// Loads OpenSSL (the first time) and reads every file that `options`
/// names, as a handshake would. Fails (kInvalid) with the reason alone
/// ("open: no such file or directory", "no certificate in it", "no private
/// key in it", "the key does not match the certificate") and the file in
/// `detail` (a TlsFile).
sys::Result<void> checkTlsFiles(const TlsOptions& options);

/// The library's context for one connection attempt, with every file of
/// `options` read anew.
class TlsContext {
 public:
  /// Fails (kInvalid) with "tls: CA file <path>: <reason>" (and "certificate
  /// file", "key file"), or "tls: <why the library cannot be loaded>".
  static sys::Result<TlsContext> load(const TlsOptions& options);
  ~TlsContext();
  TlsContext(TlsContext&& other) noexcept;
  TlsContext& operator=(TlsContext&&) = delete;

  ssl_ctx_st* get() const { return ctx_; }
  /// A client certificate was configured.
  bool hasCertificate() const { return hasCertificate_; }

 private:
  TlsContext(ssl_ctx_st* ctx, bool hasCertificate) : ctx_(ctx), hasCertificate_(hasCertificate) {}
  ssl_ctx_st* ctx_;
  bool hasCertificate_;
};

}  // namespace mqtt
