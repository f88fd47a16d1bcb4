// The byte stream under one MQTT connection: plain TCP (tcp_stream.h), TLS,
// or memory in tests. The connection moves bytes through it and knows
// nothing of what carries them.
//
// The model, which every implementation keeps:
// - One reader. Only the connection's reader thread calls readSome(), and it
//   holds no lock of the connection while it does. readSome() blocks until a
//   byte, the end of the stream or shutdown(): one blocking recv(2) on TCP,
//   so a reading costs one wake-up and no extra system call.
// - One writer at a time. The connection lets a single thread write at once
//   (whole packets in order), but a write may run beside a readSome() on the
//   reader thread, and a shutdown() beside both.
// - A stream whose library object may never be used by two threads at once
//   (OpenSSL's, tls.h) serialises itself and still never makes a write wait
//   for the reader: the library works on memory (a BIO pair), never on the
//   socket. The reader receives ciphertext with one blocking recv(2) outside
//   every lock, then takes the stream's lock for the library calls that
//   decrypt it; a writer takes the lock to encrypt and sends the ciphertext
//   after releasing it. The lock is held for one library call at a time,
//   never across a wait, and what the library has decrypted already is read
//   before the reader waits again.
// - shutdown() may come from any thread at any time, also while the other
//   calls block: it wakes them, and everything after it fails or reads the
//   end. It frees nothing; the connection destroys the stream only once its
//   threads have ended.
#pragma once

#include <span>
#include <string_view>

#include "lib/mqtt/sockio.h"

namespace mqtt {

class Stream {
 public:
  virtual ~Stream() = default;
  /// Reads at least one byte into `room` and says how many; kEof "EOF" at
  /// the end of the stream or after shutdown(), kSystem "read: <reason>".
  virtual sys::Result<size_t> readSome(std::span<char> room) = 0;
  /// Writes all of `bytes` by `deadline` (none: no limit). On kTimeout
  /// `done` says how many went out; the rest may follow in a later call.
  /// Other failures are kSystem "write: <reason>".
  virtual Written writeAll(std::string_view bytes, Deadline deadline) = 0;
  /// Ends both directions: wakes a blocked readSome() and writeAll().
  virtual void shutdown() = 0;
};

}  // namespace mqtt
