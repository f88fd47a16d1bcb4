// The byte stream under one MQTT connection: plain TCP (tcp_stream.h), TLS
// (tls_stream.h), or memory in tests. The client's loop moves bytes through
// it and knows nothing of what carries them.
//
// The model, which every implementation keeps:
// - One owner. Only the client's loop calls a stream, so no stream locks
//   anything; TLS keeps its library object to that thread.
// - Nothing waits. read() takes what has arrived, write() takes bytes into
//   the stream's output and sends what the socket takes at once; what it
//   does not take waits in the stream (pending()) until the loop, woken by
//   poll(2) for POLLOUT, calls flush(). So the loop's one poll is the only
//   place where the connection waits, always under a deadline.
// - The loop polls fd() for events(read, write), and reads again only when
//   poll said so or buffered() says a read may give more without it: a
//   reading costs one wake-up and one recv(2).
#pragma once

#include <poll.h>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "lib/sys/result.h"

namespace mqtt {

class Stream {
 public:
  virtual ~Stream() = default;
  /// The descriptor the loop polls.
  virtual int fd() const = 0;
  /// The poll events that mean "a read may give something" (`read`) and
  /// "pending output may go" (`write`): POLLIN and POLLOUT, but for TLS,
  /// whose pending output may wait for the broker's half of a handshake.
  virtual short events(bool read, bool write) const {
    return static_cast<short>((read ? POLLIN : 0) | (write ? POLLOUT : 0));
  }
  /// Reads what has arrived, without waiting: the number of bytes, 0 when
  /// nothing has (or when TLS must send before it can read: pending()),
  /// kEof "EOF" at the end of the stream or after shutdown(), kSystem
  /// "read: <reason>", kProtocol for a TLS failure (failure()).
  virtual sys::Result<size_t> read(std::span<char> room) = 0;
  /// Whether a read() may give bytes without poll saying so: what the last
  /// read left behind in a buffer of the stream, or in the socket when it
  /// filled its room.
  virtual bool buffered() const = 0;
  /// Takes all of `bytes`, behind whatever is pending, and sends what the
  /// socket takes at once. kSystem "write: <reason>" when the stream is
  /// broken; what was taken before stays taken.
  virtual sys::Result<void> write(std::string_view bytes) = 0;
  /// Sends what is pending, as far as the socket takes it without waiting.
  virtual sys::Result<void> flush() = 0;
  /// Bytes taken and not yet sent: while there are any, the loop polls for
  /// POLLOUT and holds back what would add more.
  virtual size_t pending() const = 0;
  /// Ends both directions: the TLS close when it can go at once, then
  /// shutdown(2). Everything after it reads the end or fails. Frees nothing.
  virtual void shutdown() = 0;
  /// Why TLS itself failed ("tls with <host:port>: <reason>"), "" while it
  /// has not or on plain TCP.
  virtual std::string failure() const { return ""; }
};

}  // namespace mqtt
