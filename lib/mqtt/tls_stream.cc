// TLS through OpenSSL over a BIO pair: the library never touches the socket.
// The stream is an engine that the client's loop drives: ciphertext in from
// the socket without waiting, plaintext out, and ciphertext to send that
// waits in `out` while the socket has no room. Only the loop's thread uses
// it, so there is no lock here. The handshake is driven the same way, one
// step per wake-up of the loop.
#include "lib/mqtt/tls_stream.h"

#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "lib/mqtt/openssl.h"
#include "lib/mqtt/reason.h"
#include "lib/mqtt/url.h"
#include "lib/sys/sys.h"

namespace mqtt {
namespace {

// The loaded library; a TlsContext exists only once it has been loaded.
const OpenSsl& lib() { return *openssl().value(); }

// Our buffers beside the pair, and the pair's way in: a record (up to 16 KiB
// and some) passes in pieces; readings are a few hundred bytes, and a ring
// buffer ends up resident whole, however little it holds.
constexpr size_t kPairBuffer = 8 * 1024;
// The pair's way out holds a whole record of kPlainChunk bytes with the
// largest expansion TLS 1.2 allows, and an answer to the broker beside it:
// once the pair is drained, the library always takes a chunk in one call.
constexpr size_t kPairOut = 16 * 1024 + 2048 + 5 + 1024;
// Plaintext handed to the library at once: one record's worth.
constexpr size_t kPlainChunk = 16384;
// Drops the first `n` bytes of `s` and overwrites the ones that the move
// leaves behind its new end, so that no byte of a CONNECT stays in the spare
// capacity.
void dropFront(std::string& s, size_t n) {
  if (n == 0) return;
  const size_t size = s.size();
  s.erase(0, n);
  s.resize(size);  // within the capacity: no reallocation
  explicit_bzero(s.data() + size - n, n);
  s.resize(size - n);
}

// The alerts a server sends when it does not accept the client's certificate.
bool refusesCertificate(int reason) {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV1_ALERT_DECRYPT_ERROR:
      return true;
    default:
      return false;
  }
}

}  // namespace

struct TlsStream::Impl {
  Impl(OwnedFd socket, std::string hostPort) : fd(std::move(socket)), peer(std::move(hostPort)) {}
  ~Impl() {
    sys::wipe(plain);
    if (ssl) lib().SSL_free(ssl);  // frees the library's end of the pair
    if (network) lib().BIO_free(network);
  }

  // Why the last library call failed, with the error queue emptied.
  std::string reason();
  // The library failed: records why, and the error to give.
  sys::Error failInTls();
  // Moves the library's ciphertext from the pair into `out`, as far as it
  // has room.
  void takeCiphertext();
  // Sends ciphertext, the pair's too, as far as the socket takes it now. A
  // failure of the socket is reported with the reason the broker sent
  // before it, if it sent one.
  sys::Result<void> sendNow();
  // Hands the plaintext that waits to the library, as far as the pair and
  // `out` have room.
  sys::Result<void> pushPlain();
  // Receives what ciphertext has arrived into the pair, without waiting:
  // how many bytes, 0 when none.
  sys::Result<size_t> receiveNow();
  // After the socket refused a write: the reason the broker sent before it
  // closed, if it sent one.
  std::optional<sys::Error> salvage();
  int tlsReason() const {
    return static_cast<int>(verifyFailed ? Reason::kTlsVerification : Reason::kTls);
  }
  bool ciphertextWaits() const { return outEnd > outStart || lib().BIO_ctrl_pending(network) > 0; }
  size_t pending() const {
    return (outEnd - outStart) + lib().BIO_ctrl_pending(network) + plain.size();
  }

  OwnedFd fd;
  std::string peer;             // "host:port", for errors
  std::string name;             // the name verified, for errors
  bool certificateSet = false;  // a client certificate was configured
  bool certificateAsked = false;
  SSL* ssl = nullptr;
  BIO* network = nullptr;  // our end of the pair
  BIO* inner = nullptr;    // the library's end, owned by ssl

  char out[kPairBuffer];  // ciphertext being sent
  size_t outStart = 0, outEnd = 0;
  // Plaintext taken and not yet in the library (the socket was full); its
  // first `begun` bytes are a record the library has begun and must be
  // given again as they are.
  std::string plain;
  size_t begun = 0;

  bool broken = false;        // a fatal library error: no more calls but SSL_free
  bool verifyFailed = false;  // the broker's certificate did not pass the check
  // The library took none of `plain` because it must read first (a
  // renegotiation the broker asked for): flush() reads, and the loop polls
  // for input to let it.
  bool writeWantsRead = false;
  bool down = false;    // shut down
  bool more = false;    // a read may give more without a poll
  bool full = false;    // the last receive filled its room
  std::string failure;  // why TLS itself failed, once it has

  char in[kPairBuffer];
};

std::string TlsStream::Impl::reason() {
  const OpenSsl& L = lib();
  unsigned long e = 0;
  unsigned long first = 0;
  while ((e = L.ERR_get_error()) != 0) {
    if (first == 0 || ERR_GET_LIB(first) != ERR_LIB_SSL) first = e;
  }
  long verify = L.SSL_get_verify_result(ssl);
  int why = ERR_GET_REASON(first);
  if (ERR_GET_LIB(first) == ERR_LIB_SSL && why == SSL_R_CERTIFICATE_VERIFY_FAILED &&
      verify != X509_V_OK) {
    verifyFailed = true;
    if (verify == X509_V_ERR_HOSTNAME_MISMATCH || verify == X509_V_ERR_IP_ADDRESS_MISMATCH)
      return "the broker's certificate is not for " + name;
    return std::string("the broker's certificate could not be verified: ") +
           L.X509_verify_cert_error_string(verify);
  }
  if (why == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED ||
      (certificateAsked && !certificateSet && why == SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE))
    return "the broker required a client certificate";
  const char* text = first != 0 ? L.ERR_reason_error_string(first) : nullptr;
  std::string said = text != nullptr ? text : "unknown error";
  if (certificateSet && refusesCertificate(why))
    return "the broker refused the client certificate: " + said;
  return said;
}

sys::Error TlsStream::Impl::failInTls() {
  broken = true;
  failure = "tls with " + peer + ": " + reason();
  return sys::Error{sys::Errc::kProtocol, failure, tlsReason()};
}

// A TLS 1.3 broker that refuses the client's certificate (or its absence)
// says so in an alert after the client's side of the handshake, then closes;
// the CONNECT that arrives after that makes its end reset the connection, so
// the client's write fails first. The alert is still there to read behind
// the reset: it is read here without waiting, so that the error says why.
std::optional<sys::Error> TlsStream::Impl::salvage() {
  const OpenSsl& L = lib();
  char plainText[1024];
  for (int round = 0; round < 16; ++round) {
    if (broken) {
      if (failure.empty()) return std::nullopt;
      return sys::Error{sys::Errc::kProtocol, failure, tlsReason()};
    }
    size_t n = 0;
    L.ERR_clear_error();
    int r = L.SSL_read_ex(ssl, plainText, sizeof plainText, &n);
    if (r == 1) continue;  // the connection ends anyway: what it carried goes with it
    int err = L.SSL_get_error(ssl, r);
    if (err == SSL_ERROR_SSL) return failInTls();
    L.ERR_clear_error();
    if (err != SSL_ERROR_WANT_READ) return std::nullopt;
    auto got = receiveNow();
    if (!got.ok() || got.value() == 0) return std::nullopt;
  }
  return std::nullopt;
}

void TlsStream::Impl::takeCiphertext() {
  const OpenSsl& L = lib();
  if (outStart == outEnd) outStart = outEnd = 0;
  if (outStart > 0 && L.BIO_ctrl_pending(network) > sizeof out - outEnd) {
    std::memmove(out, out + outStart, outEnd - outStart);
    outEnd -= outStart;
    outStart = 0;
  }
  while (outEnd < sizeof out) {
    int n = L.BIO_read(network, out + outEnd, static_cast<int>(sizeof out - outEnd));
    if (n <= 0) break;
    outEnd += static_cast<size_t>(n);
  }
}

sys::Result<void> TlsStream::Impl::sendNow() {
  for (;;) {
    if (outStart == outEnd) {
      takeCiphertext();
      if (outStart == outEnd) return {};
    }
    auto n = mqtt::sendNow(fd.get(), std::string_view(out + outStart, outEnd - outStart));
    if (!n.ok()) {
      if (auto why = salvage()) return std::move(*why);
      return std::move(n.error());
    }
    if (n.value() == 0) return {};
    outStart += n.value();
  }
}

sys::Result<void> TlsStream::Impl::pushPlain() {
  const OpenSsl& L = lib();
  while (!plain.empty()) {
    if (broken || down) return sys::Error{sys::Errc::kSystem, sys::systemError("write", EPIPE)};
    const size_t chunk = begun > 0 ? begun : std::min(plain.size(), kPlainChunk);
    size_t n = 0;
    L.ERR_clear_error();
    int r = L.SSL_write_ex(ssl, plain.data(), chunk, &n);
    if (r == 1) {
      dropFront(plain, chunk);
      begun = 0;
      writeWantsRead = false;
      takeCiphertext();
      continue;
    }
    const int err = L.SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ) {
      // A handshake under way (a renegotiation) needs the broker's next
      // messages first: the record waits, as it is, for flush() to read.
      begun = chunk;
      writeWantsRead = true;
      return {};
    }
    if (err != SSL_ERROR_WANT_WRITE) return failInTls();
    // The record is begun: it is given again, as it is, once there is room.
    begun = chunk;
    const size_t before = outEnd - outStart;
    takeCiphertext();
    if (outEnd - outStart == before) return {};  // nothing moved: the socket must take some
  }
  return {};
}

sys::Result<size_t> TlsStream::Impl::receiveNow() {
  const OpenSsl& L = lib();
  full = false;
  const size_t room = std::min(sizeof in, L.BIO_ctrl_get_write_guarantee(network));
  if (room == 0) return size_t{0};  // the library has a whole record to read first
  auto n = mqtt::receiveNow(fd.get(), std::span<char>(in, room));
  if (n.ok() && n.value() > 0) {
    L.BIO_write(network, in, static_cast<int>(n.value()));
    full = n.value() == room;
  }
  return n;
}

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() = default;

int TlsStream::fd() const { return impl_->fd.get(); }

std::string TlsStream::failure() const { return impl_->failure; }

bool TlsStream::buffered() const {
  // Records that a write's handshake read into the library count too.
  const Impl& s = *impl_;
  return s.more || lib().SSL_pending(s.ssl) > 0 || lib().BIO_ctrl_pending(s.inner) > 0;
}

short TlsStream::events(bool read, bool write) const {
  const Impl& s = *impl_;
  short events = read ? POLLIN : 0;
  if (write && s.ciphertextWaits()) events |= POLLOUT;
  if (write && s.writeWantsRead) events |= POLLIN;
  return events;
}

size_t TlsStream::pending() const { return impl_->pending(); }

sys::Result<size_t> TlsStream::read(std::span<char> room) {
  const OpenSsl& L = lib();
  Impl& s = *impl_;
  s.more = false;
  for (;;) {
    if (s.down || s.broken) return sys::Error{sys::Errc::kEof, "EOF"};
    size_t n = 0;
    L.ERR_clear_error();
    int r = L.SSL_read_ex(s.ssl, room.data(), room.size(), &n);
    if (r == 1) {
      // A record that asked for an answer (a key update) left it in the
      // pair: it goes now, or waits in the output for the socket.
      if (L.BIO_ctrl_pending(s.network) > 0) {
        if (auto sent = s.sendNow(); !sent.ok()) return std::move(sent.error());
      }
      s.more = s.full || L.SSL_pending(s.ssl) > 0 || L.BIO_ctrl_pending(s.inner) > 0;
      return n;
    }
    switch (L.SSL_get_error(s.ssl, r)) {
      case SSL_ERROR_WANT_READ: {
        if (L.BIO_ctrl_pending(s.network) > 0) {
          if (auto sent = s.sendNow(); !sent.ok()) return std::move(sent.error());
        }
        auto got = s.receiveNow();
        if (!got.ok()) return std::move(got.error());
        if (got.value() == 0) return size_t{0};
        break;
      }
      case SSL_ERROR_WANT_WRITE: {
        // An answer fills the pair: the socket must take some first.
        if (auto sent = s.sendNow(); !sent.ok()) return std::move(sent.error());
        if (L.BIO_ctrl_pending(s.network) > 0) return size_t{0};
        break;
      }
      case SSL_ERROR_ZERO_RETURN:
        s.broken = true;
        return sys::Error{sys::Errc::kEof, "EOF"};
      default:
        return s.failInTls();
    }
  }
}

sys::Result<void> TlsStream::write(std::string_view bytes) {
  Impl& s = *impl_;
  if (s.down || s.broken) return sys::Error{sys::Errc::kSystem, sys::systemError("write", EPIPE)};
  // Within its capacity once it has grown: an acknowledgement allocates
  // nothing.
  s.plain.append(bytes);
  return flush();
}

sys::Result<void> TlsStream::flush() {
  Impl& s = *impl_;
  for (;;) {
    const size_t before = s.pending();
    if (s.writeWantsRead) {
      // The handshake the write waits for goes on with what has arrived.
      auto got = s.receiveNow();
      if (!got.ok()) return std::move(got.error());
      s.writeWantsRead = false;
    }
    if (auto sent = s.sendNow(); !sent.ok()) return sent;
    if (auto pushed = s.pushPlain(); !pushed.ok()) return pushed;
    const size_t after = s.pending();
    if (after == 0 || after == before) return {};
  }
}

void TlsStream::shutdown() {
  const OpenSsl& L = lib();
  Impl& s = *impl_;
  if (s.down) return;
  // The TLS close goes out when it can go at once, behind what waits: not
  // into a session the library has given up on.
  if (!s.broken) {
    L.ERR_clear_error();
    L.SSL_shutdown(s.ssl);
    L.ERR_clear_error();
    [[maybe_unused]] auto sent = s.sendNow();
  }
  s.down = true;
  ::shutdown(s.fd.get(), SHUT_RDWR);
}

sys::Result<std::unique_ptr<TlsStream>> TlsStream::start(OwnedFd fd, const TlsContext& context,
                                                         const TlsOptions& options,
                                                         std::string_view host,
                                                         std::string_view hostPort) {
  const OpenSsl& L = lib();
  auto impl = std::make_unique<TlsStream::Impl>(std::move(fd), std::string(hostPort));
  TlsStream::Impl& s = *impl;
  std::string name(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
    name = name.substr(1, name.size() - 2);
  if (!options.serverName.empty()) name = options.serverName;
  // The library takes an empty name as no name to check at all: any
  // certificate of a trusted CA would pass.
  if (options.verify && name.empty())
    return sys::Error{sys::Errc::kInvalid,
                      "tls: no host name to verify the broker's certificate against"};
  s.name = name;
  s.certificateSet = context.hasCertificate();

  const std::string where = "tls handshake with " + s.peer + ": ";
  auto failed = [&](sys::Errc code, const std::string& what) {
    L.ERR_clear_error();
    return sys::Error{code, where + what, static_cast<int>(Reason::kTls)};
  };
  // Called when the broker asks for a certificate and none is configured.
  L.SSL_CTX_set_client_cert_cb(context.get(), [](SSL* ssl, X509**, EVP_PKEY**) {
    const OpenSsl& L = lib();
    static_cast<TlsStream::Impl*>(L.SSL_get_ex_data(ssl, 0))->certificateAsked = true;
    return 0;
  });
  s.ssl = L.SSL_new(context.get());
  BIO* inner = nullptr;
  if (s.ssl == nullptr || L.BIO_new_bio_pair(&inner, kPairOut, &s.network, kPairBuffer) != 1)
    return failed(sys::Errc::kSystem, "the library could not make a session");
  L.SSL_set_bio(s.ssl, inner, inner);
  s.inner = inner;
  // A record the library has begun is given again from wherever the
  // waiting plaintext has moved to.
  L.SSL_ctrl(s.ssl, SSL_CTRL_MODE, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER, nullptr);
  L.SSL_set_ex_data(s.ssl, 0, &s);
  const bool address = isIPLiteral(name);
  if (!address)
    L.SSL_ctrl(s.ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
               const_cast<char*>(name.c_str()));
  if (options.verify) {
    X509_VERIFY_PARAM* param = L.SSL_get0_param(s.ssl);
    int set = address ? L.X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                      : L.X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
    if (set != 1) return failed(sys::Errc::kInvalid, "not a name to verify: " + name);
  }
  return std::make_unique<TlsStream>(std::move(impl));
}

sys::Result<short> TlsStream::handshake() {
  const OpenSsl& L = lib();
  Impl& s = *impl_;
  auto failed = [&](sys::Errc code, const std::string& what, int reason) {
    L.ERR_clear_error();
    s.broken = true;
    return sys::Error{code, "tls handshake with " + s.peer + ": " + what, reason};
  };
  for (;;) {
    L.ERR_clear_error();
    const int r = L.SSL_connect(s.ssl);
    const int err = r == 1 ? SSL_ERROR_NONE : L.SSL_get_error(s.ssl, r);
    std::string why;
    if (err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL) why = s.reason();
    // What the library wrote goes out first: a message of the handshake, or
    // the alert that tells the broker why it ends.
    auto sent = s.sendNow();
    if (!why.empty()) return failed(sys::Errc::kProtocol, why, s.tlsReason());
    if (!sent.ok()) return failed(sent.error().code, sent.error().text, s.tlsReason());
    if (s.ciphertextWaits()) return short{POLLOUT};
    if (err == SSL_ERROR_NONE) return short{0};
    if (err == SSL_ERROR_WANT_WRITE) continue;  // the pair is drained now
    if (err != SSL_ERROR_WANT_READ)
      return failed(sys::Errc::kProtocol, "unknown error", s.tlsReason());
    auto got = s.receiveNow();
    if (!got.ok()) {
      const sys::Error& e = got.error();
      if (e.code == sys::Errc::kEof)
        return failed(e.code, "the broker closed the connection", s.tlsReason());
      return failed(e.code, e.text, s.tlsReason());
    }
    if (got.value() == 0) return short{POLLIN};
  }
}

sys::Error TlsStream::handshakeTimedOut() const {
  return {sys::Errc::kTimeout, "tls handshake with " + impl_->peer + ": i/o timeout",
          static_cast<int>(Reason::kTls)};
}

}  // namespace mqtt
