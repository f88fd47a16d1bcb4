// TLS to the broker through OpenSSL: its settings, the check of its files,
// and the handshake that turns a connected socket into a TLS stream.
//
// The files are read again at every handshake, so a renewed certificate or
// CA file takes effect at the next connection without a restart.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"
#include "lib/sys/result.h"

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
/// could not be loaded, which no setting mends.
enum class TlsFile { kCA, kCertificate, kKey, kLibrary };

struct TlsFileError {
  TlsFile file;
  /// Why, in one line: "open: no such file or directory", "no certificate
  /// in it", "no private key in it", "the key does not match the certificate".
  std::string reason;
};

/// Loads OpenSSL (the first time) and reads every file that `options`
/// names, as a handshake would: nullopt when all are usable, else the first
/// that is not and why.
std::optional<TlsFileError> checkTlsFiles(const TlsOptions& options);

/// The byte stream over an established TLS session (the model is in
/// stream.h): OpenSSL works on a BIO pair, and the stream moves ciphertext
/// between the pair and the socket without waiting. A reading costs one
/// wake-up and one recv, as on plain TCP; an answer the library owes the
/// broker (a TLS 1.3 key update) waits in the output like any other bytes.
/// shutdown() sends the TLS close (close_notify) when it can go at once and
/// the session is sound, then shuts the socket down.
class TlsStream final : public Stream {
 public:
  ~TlsStream() override;
  int fd() const override;
  sys::Result<size_t> read(std::span<char> room) override;
  bool buffered() const override;
  sys::Result<void> write(std::string_view bytes) override;
  sys::Result<void> flush() override;
  size_t pending() const override;
  void shutdown() override;
  /// Why the stream failed in TLS itself (an alert from the broker, a record
  /// that does not decrypt), "" while it has not: "tls with <hostPort>:
  /// <reason>". A TLS 1.3 broker that requires a client certificate says so
  /// only after the client's side of the handshake, on the first read, and
  /// a write that the broker's closing refused reads that reason too.
  std::string failure() const override;

  struct Impl;
  explicit TlsStream(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

/// Shakes hands as a TLS client over the connected socket `fd` with the
/// broker `host` (`hostPort` "host:port" names it in errors), by `deadline`
/// and unless `cancelFd` (-1: none) becomes readable. Reads the files of
/// `options` anew. The stream, or why not, one line each:
///   kInvalid  "tls: CA file <path>: <reason>" (and "certificate file",
///             "key file"), "tls: the key <path> does not match the
///             certificate <path>", "tls: no host name to verify the
///             broker's certificate against" (verification on, and neither
///             a host nor options.serverName)
///   kProtocol "tls handshake with <hostPort>: the broker's certificate could
///             not be verified: certificate has expired",
///             "...: the broker's certificate is not for <name>",
///             "...: the broker required a client certificate",
///             "...: <the library's reason>"
///   kEof      "tls handshake with <hostPort>: the broker closed the
///             connection"
///   kTimeout  "tls handshake with <hostPort>: i/o timeout"
///   kCanceled "canceled"
sys::Result<std::unique_ptr<TlsStream>> startTls(OwnedFd fd, const TlsOptions& options,
                                                 std::string_view host, std::string_view hostPort,
                                                 Deadline deadline, int cancelFd);

}  // namespace mqtt
