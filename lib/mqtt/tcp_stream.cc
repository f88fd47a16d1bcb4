#include "lib/mqtt/tcp_stream.h"

#include <sys/socket.h>

namespace mqtt {

sys::Result<size_t> TcpStream::readSome(std::span<char> room) {
  return receiveSome(fd_.get(), room, std::nullopt, -1);
}

Written TcpStream::writeAll(std::string_view bytes, Deadline deadline) {
  return sendAll(fd_.get(), bytes, deadline, -1);
}

void TcpStream::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

}  // namespace mqtt
