// A TLS front for a plain test server, such as the scripted broker: it
// listens on a free loopback port, does the server's side of TLS on each
// connection it accepts, and then relays plaintext both ways to a plain
// loopback port. So a test scripts a broker in plaintext and the client
// under test speaks TLS to it.
//
// One thread per connection, relaying with non-blocking sockets and at most
// one chunk in hand each way: it reads a side only once it has passed on
// what it read before, so a reader that stops reading stops the writer at
// the other end, as a direct connection would. When one side ends, what is
// in hand goes to the other, which is then closed too (with a TLS close
// towards the client).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

class TlsTerminator {
 public:
  /// Serves the certificate chain `certFile` with `keyFile` (PEM) and relays
  /// every connection to 127.0.0.1:`plainPort`, connected once the
  /// handshake is done. Aborts the test binary when OpenSSL refuses the
  /// files or no port can be had.
  TlsTerminator(int plainPort, const std::string& certFile, const std::string& keyFile);
  /// Ends every connection and joins every thread.
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  int port() const { return port_; }
  /// "tcp://127.0.0.1:<port>"
  std::string url() const;
  /// How many TLS handshakes have completed so far.
  int handshakes() const;
  /// Writes `bytes` as they are onto the TLS socket of the newest connection
  /// that is relaying, past the session: bytes that the client's library
  /// must make sense of, or refuse. Only while nothing is on its way to the
  /// client, or they land inside a record. False when no connection is
  /// relaying or the socket refuses them.
  bool sendRaw(std::string_view bytes);
  /// Makes the next chunk from the server go after a TLS 1.3 key update
  /// that asks the client to update its keys too.
  void updateKeysBeforeNextChunk() { keyUpdate_ = true; }
  /// Speaks TLS 1.2 at most, from the next connection on: the version that
  /// knows renegotiation.
  void speakTls12();
  /// Makes the next chunk from the server go right behind a TLS 1.2
  /// HelloRequest: the client renegotiates while that chunk (and whatever
  /// it answers to it) crosses the handshake.
  void renegotiateBeforeNextChunk() { renegotiate_ = true; }
  /// How many handshakes the clients began (ClientHello), renegotiations
  /// included.
  int clientHellos() const { return counts_.clientHellos; }

  /// What the clients' handshake messages counted so far.
  struct Counts {
    std::atomic<int> keyUpdates{0};
    std::atomic<int> clientHellos{0};
  };
  /// Whether a connection that the server ends gets a TLS close (the
  /// default) or only the socket's close, as a broker that dies does.
  void closeWithTls(bool on) { tlsClose_ = on; }
  /// From its next turn on, the relay of the newest connection stops
  /// reading the client and asks for key updates without end (each asks
  /// the client for an answer), until the client goes. Nothing more is
  /// relayed on that connection: what the server sends after this call
  /// never reaches the client, even when the relay is in a turn.
  void stopReadingAndAskForKeyUpdates() {
    stalled_ = false;
    stall_ = true;
  }
  /// Whether such a connection has found the client no longer taking them.
  bool stalled() const { return stalled_; }
  /// How many key updates the clients have sent so far.
  int keyUpdatesReceived() const { return counts_.keyUpdates; }

 private:
  struct Context;
  void serve();
  void handle(int fd);

  std::unique_ptr<Context> ctx_;
  int plainPort_;
  int listenFd_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};  // readable once the destructor has begun
  std::thread acceptor_;
  std::vector<std::thread> connections_;  // only the acceptor adds, before its join
  mutable std::mutex mu_;
  int handshakes_ = 0;
  int relaying_ = -1;
  std::atomic<bool> keyUpdate_{false};
  std::atomic<bool> renegotiate_{false};
  std::atomic<bool> tlsClose_{true};
  std::atomic<bool> stall_{false};
  std::atomic<bool> stalled_{false};
  Counts counts_;  // the TLS socket of the newest connection relaying
};

}  // namespace testsupport
