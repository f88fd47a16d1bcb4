// Certificates for the TLS tests, made with Debian's openssl command in a
// scratch directory: a private CA, server certificates it signed (good,
// expired, for another name), a client certificate, and a second CA that
// has nothing to do with the first. Keys are EC P-256, which the command
// makes in a few milliseconds; the whole set takes well under a second.
#pragma once

#include <string>

#include "tests/support/temp_dir.h"

namespace testsupport {

class TlsCerts {
 public:
  /// The name that otherNameCert holds, and the only one.
  static constexpr const char* kOtherName = "other.example";

  /// Makes the whole set. Aborts the test binary with openssl's message when
  /// a step fails.
  TlsCerts();
  TlsCerts(const TlsCerts&) = delete;
  TlsCerts& operator=(const TlsCerts&) = delete;

  /// One set for the whole test binary, made at the first call. Tests must
  /// not change its files; one that replaces a file copies it first.
  static const TlsCerts& shared();

  const std::string& dir() const { return dir_.path(); }

  /// The CA: its certificate (the CA file a client trusts) and its key.
  std::string caFile, caKey;
  /// Signed by the CA for DNS:localhost and IP:127.0.0.1, valid for ten years.
  std::string serverCert, serverKey;
  /// Signed by the CA for the same names and with serverKey, but valid only
  /// in January 2020.
  std::string expiredCert;
  /// Signed by the CA for DNS:other.example only, with serverKey.
  std::string otherNameCert;
  /// A second CA, unrelated to the first, and a certificate it signed for
  /// DNS:localhost and IP:127.0.0.1 with serverKey: a broker that serves it
  /// is unknown to a client that trusts caFile, and the other way round.
  std::string otherCaFile, otherCaKey, otherCaServerCert;
  /// A client certificate (CN heatloom-client) signed by the CA, and its key.
  std::string clientCert, clientKey;

 private:
  TempDir dir_;
};

}  // namespace testsupport
