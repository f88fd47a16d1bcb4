/*
 * Small wrappers around IPv4 TCP sockets on the loopback address, which report failure by -1 or
 * false. Callers own the descriptors that connectLoopback() and listenLoopback() return; on
 * failure these close their own. Port 0 lets the kernel choose, and localPort() then tells which
 * port it took.
 */
#include "tests/support/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace testsupport {

namespace {
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}
}  // namespace

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(0);
  // The port is read while the socket is still bound, before the close gives it up.
  int port = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? localPort(fd) : -1;
  ::close(fd);
  return port;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  ::close(fd);
  return -1;
}

bool sendAll(int fd, std::string_view bytes) {
  // send() may take only part: of 10 bytes with 4 taken, the next round offers the remaining 6.
  // Empty input succeeds without touching the socket.
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int listenLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The option has to be set before bind(), which is where it takes effect.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0)
    return fd;
  ::close(fd);
  return -1;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  return ntohs(a.sin_port);
}

bool waitListening(int port, milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    // Checked after the attempt, so even a `limit` of 0 tries once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // Nothing to wait on before a listener exists: a short pause between tries.
    std::this_thread::sleep_for(milliseconds(5));
  }
}

}  // namespace testsupport
