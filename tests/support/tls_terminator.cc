#include "tests/support/tls_terminator.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "tests/support/net.h"

namespace testsupport {

struct TlsTerminator::Context {
  SSL_CTX* ctx = nullptr;
  ~Context() { SSL_CTX_free(ctx); }
};

namespace {

// Plaintext in hand each way: one record's worth.
constexpr size_t kChunk = 16384;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "TlsTerminator: %s\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

void nonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

bool wouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// The event on the socket that the library call which returned `r` waits
// for; 0 when the session has failed or the client has closed it.
short wanted(SSL* ssl, int r) {
  switch (SSL_get_error(ssl, r)) {
    case SSL_ERROR_WANT_READ:
      return POLLIN;
    case SSL_ERROR_WANT_WRITE:
      return POLLOUT;
    default:
      ERR_clear_error();
      return 0;
  }
}

// Counts the key updates and the hellos that clients send, into the
// TlsTerminator::Counts at `arg`.
void countHandshakes(int write, int, int contentType, const void* buf, size_t len, SSL*,
                     void* arg) {
  if (write || contentType != SSL3_RT_HANDSHAKE || len == 0) return;
  auto& counts = *static_cast<TlsTerminator::Counts*>(arg);
  switch (*static_cast<const unsigned char*>(buf)) {
    case SSL3_MT_KEY_UPDATE:
      ++counts.keyUpdates;
      break;
    case SSL3_MT_CLIENT_HELLO:
      ++counts.clientHellos;
      break;
    default:
      break;
  }
}

// Waits for `events` on `tlsFd` and `plainFd` (0: not that one) or for the
// stop pipe; false once stopped.
bool await(int tlsFd, short tlsEvents, int plainFd, short plainEvents, int stopFd) {
  // A socket nobody waits on is left out, or its hang-up would end every poll.
  pollfd p[3] = {{tlsEvents ? tlsFd : -1, tlsEvents, 0},
                 {plainEvents ? plainFd : -1, plainEvents, 0},
                 {stopFd, POLLIN, 0}};
  while (::poll(p, 3, -1) < 0) {
    if (errno != EINTR) return false;
  }
  return p[2].revents == 0;
}

// The broker stops reading and asks for key updates, one after another, for
// as long as the socket takes them: each asks the client for an answer that
// nobody reads. Sets `stalled` once the client no longer takes them. Ends
// when the client goes or `stopFd` becomes readable.
void askForKeyUpdates(SSL* ssl, int tlsFd, int stopFd, std::atomic<bool>& stalled) {
  // The smallest buffers: the client's answers, and the requests it no
  // longer reads, fill them soon.
  const int small = 1;
  ::setsockopt(tlsFd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(tlsFd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  for (;;) {
    SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
    int r = SSL_do_handshake(ssl);
    if (r == 1) continue;
    if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE) return;
    stalled = true;
    pollfd p[2] = {{tlsFd, POLLOUT, 0}, {stopFd, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0) {
      if (errno != EINTR) return;
    }
    if (p[1].revents != 0 || (p[0].revents & (POLLERR | POLLHUP)) != 0) return;
  }
}

// Relays between the TLS session on `tlsFd` and the plain socket `plainFd`
// until a side ends and what came from it before has been passed on, a side
// fails, or `stopFd` becomes readable. A side is read only when what it gave
// last has gone on, so each direction holds one chunk at most.
void relay(SSL* ssl, int tlsFd, int plainFd, int stopFd, std::atomic<bool>& keyUpdate,
           std::atomic<bool>& renegotiate, const std::atomic<bool>& tlsClose,
           std::atomic<bool>& stall, std::atomic<bool>& stalled) {
  char up[kChunk];    // from the client, going to the server
  char down[kChunk];  // from the server, going to the client
  size_t upStart = 0, upEnd = 0, downLen = 0;
  bool clientOpen = true, serverOpen = true;
  for (;;) {
    if (stall.exchange(false)) {
      askForKeyUpdates(ssl, tlsFd, stopFd, stalled);
      return;
    }
    short tlsEvents = 0, plainEvents = 0;
    for (bool moved = true; moved;) {
      moved = false;
      tlsEvents = plainEvents = 0;
      if (upStart == upEnd && clientOpen) {
        size_t n = 0;
        int r = SSL_read_ex(ssl, up, sizeof up, &n);
        if (r == 1) {
          upStart = 0;
          upEnd = n;
          moved = true;
        } else if (short w = wanted(ssl, r)) {
          tlsEvents |= w;
        } else if (SSL_get_error(ssl, r) == SSL_ERROR_ZERO_RETURN) {
          clientOpen = false;  // its TLS close
        } else {
          return;  // gone without a TLS close, or a broken session
        }
      }
      if (upStart < upEnd) {
        auto n = ::send(plainFd, up + upStart, upEnd - upStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
          upStart += static_cast<size_t>(n);
          moved = true;
        } else if (wouldBlock()) {
          plainEvents |= POLLOUT;
        } else if (errno != EINTR) {
          return;
        }
      }
      if (downLen == 0 && serverOpen) {
        auto n = ::recv(plainFd, down, sizeof down, MSG_DONTWAIT);
        if (n > 0 && stall.exchange(false)) {
          // Asked to stall during this turn: what the server sent after the
          // ask is never relayed.
          askForKeyUpdates(ssl, tlsFd, stopFd, stalled);
          return;
        }
        if (n > 0) {
          downLen = static_cast<size_t>(n);
          moved = true;
          if (keyUpdate.exchange(false)) SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
          // A HelloRequest, at once: the chunk follows it before the client
          // has begun to answer.
          if (renegotiate.exchange(false) && SSL_renegotiate(ssl) == 1) SSL_do_handshake(ssl);
        } else if (n < 0 && wouldBlock()) {
          plainEvents |= POLLIN;
        } else if (n == 0 || errno != EINTR) {
          serverOpen = false;
        }
      }
      if (downLen > 0) {
        size_t n = 0;
        // Retried with the same buffer until it has all gone, as the library asks.
        int r = SSL_write_ex(ssl, down, downLen, &n);
        if (r == 1) {
          downLen = 0;
          moved = true;
        } else if (short w = wanted(ssl, r)) {
          tlsEvents |= w;
        } else {
          return;
        }
      }
    }
    if (!clientOpen && upStart == upEnd) return;
    if (!serverOpen && downLen == 0) {
      if (tlsClose) SSL_shutdown(ssl);  // if the socket takes it at once
      return;
    }
    if (!await(tlsFd, tlsEvents, plainFd, plainEvents, stopFd)) return;
  }
}

}  // namespace

TlsTerminator::TlsTerminator(int plainPort, const std::string& certFile, const std::string& keyFile)
    : ctx_(std::make_unique<Context>()), plainPort_(plainPort) {
  ctx_->ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx_->ctx) die("no context");
  if (SSL_CTX_use_certificate_chain_file(ctx_->ctx, certFile.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_->ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(ctx_->ctx) != 1)
    die("the certificate or key is not usable");
  listenFd_ = listenLoopback(0);
  if (listenFd_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) die("no listening socket");
  port_ = localPort(listenFd_);
  acceptor_ = std::thread([this] { serve(); });
}

TlsTerminator::~TlsTerminator() {
  (void)!::write(stop_[1], "x", 1);
  acceptor_.join();
  for (auto& t : connections_) t.join();
  ::close(listenFd_);
  ::close(stop_[0]);
  ::close(stop_[1]);
}

void TlsTerminator::speakTls12() { SSL_CTX_set_max_proto_version(ctx_->ctx, TLS1_2_VERSION); }

std::string TlsTerminator::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

int TlsTerminator::handshakes() const {
  std::lock_guard lock(mu_);
  return handshakes_;
}

bool TlsTerminator::sendRaw(std::string_view bytes) {
  std::lock_guard lock(mu_);  // the socket stays open meanwhile
  return relaying_ >= 0 && sendAll(relaying_, bytes);
}

void TlsTerminator::serve() {
  for (;;) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    noDelay(fd);
    connections_.emplace_back([this, fd] { handle(fd); });
  }
}

void TlsTerminator::handle(int fd) {
  // The library writes to the socket with write(2): a client that has gone
  // must make that an error (EPIPE) rather than kill the test binary.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  SSL* ssl = SSL_new(ctx_->ctx);
  bool ready = false;
  if (ssl) {
    SSL_set_msg_callback(ssl, countHandshakes);
    SSL_set_msg_callback_arg(ssl, &counts_);
  }
  if (ssl && SSL_set_fd(ssl, fd) == 1) {
    for (;;) {
      int r = SSL_accept(ssl);
      if (r == 1) {
        ready = true;
        break;
      }
      short w = wanted(ssl, r);
      if (!w || !await(fd, w, -1, 0, stop_[0])) break;
    }
  }
  if (ready) {
    {
      std::lock_guard lock(mu_);
      ++handshakes_;
      relaying_ = fd;
    }
    int plain = connectLoopback(plainPort_);
    if (plain >= 0) {
      noDelay(plain);
      nonBlocking(plain);
      relay(ssl, fd, plain, stop_[0], keyUpdate_, renegotiate_, tlsClose_, stall_, stalled_);
      ::close(plain);
    }
  }
  ERR_clear_error();
  SSL_free(ssl);
  std::lock_guard lock(mu_);
  if (relaying_ == fd) relaying_ = -1;
  ::close(fd);
}

}  // namespace testsupport
