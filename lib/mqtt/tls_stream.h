// The TLS engine of one connection: OpenSSL over a BIO pair, so that the
// library never touches the socket and never waits. The client's loop drives
// it: handshake() is a step that says which way the socket must become ready
// before the next one, as libtls's tls_handshake() does; afterwards it is a
// byte stream (stream.h) like plain TCP.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/mqtt/sockio.h"
#include "lib/mqtt/stream.h"
#include "lib/mqtt/tls_context.h"
#include "lib/sys/result.h"

namespace mqtt {

/// A reading costs one wake-up and one recv, as on plain TCP; an answer the
/// library owes the broker (a TLS 1.3 key update, a TLS 1.2 renegotiation)
/// waits in the output like any other bytes, and a write that the library
/// can only make once it has read (a renegotiation under way) keeps its
/// plaintext and makes the loop poll for input (events()). shutdown() sends
/// the TLS close (close_notify) when it can go at once and the session is
/// sound, then shuts the socket down.
class TlsStream final : public Stream {
 public:
  /// A client session over the connected socket `fd` with the broker `host`
  /// (`hostPort` "host:port" names it in errors), made from `context` and
  /// the names of `options`. No I/O yet: handshake() does it. Fails
  /// (kInvalid) with "tls: no host name to verify the broker's certificate
  /// against" (verification on, and neither a host nor
  /// options.serverName), "tls handshake with <hostPort>: not a name to
  /// verify: <name>", or (kSystem) "...: the library could not make a
  /// session".
  static sys::Result<std::unique_ptr<TlsStream>> start(OwnedFd fd, const TlsContext& context,
                                                       const TlsOptions& options,
                                                       std::string_view host,
                                                       std::string_view hostPort);
  ~TlsStream() override;

  /// One step of the handshake, without waiting: 0 once it is done, else
  /// the poll(2) events (POLLIN or POLLOUT) to wait for before the next
  /// step. Fails with "tls handshake with <hostPort>: " and why:
  ///   "the broker's certificate could not be verified: certificate has
  ///   expired", "the broker's certificate is not for <name>" (detail
  ///   Reason::kTlsVerification); "the broker required a client
  ///   certificate", "the broker closed the connection", "<the library's
  ///   reason>", "write: <reason>" (detail Reason::kTls).
  sys::Result<short> handshake();
  /// The handshake's deadline has passed: "tls handshake with <hostPort>:
  /// i/o timeout" (detail Reason::kTls).
  sys::Error handshakeTimedOut() const;

  int fd() const override;
  short events(bool read, bool write) const override;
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

}  // namespace mqtt
