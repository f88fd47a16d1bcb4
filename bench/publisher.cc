/*
 * Publishes over one socket with a buffer for each direction. After connect, add only encodes into
 * out_, flush sends that buffer, and readAcks feeds received bytes to in_, which holds an
 * incomplete packet until more arrives. Acknowledgements are counted only inside readAcks, so a
 * caller that limits outstanding() must flush and then read.
 */
#include "bench/publisher.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include "tests/support/net.h"

namespace bench {

Publisher::~Publisher() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Publisher::connect(int port, std::string_view clientID) {
  fd_ = testsupport::connectLoopback(port);
  if (fd_ < 0) return std::string("connect: ") + std::strerror(errno);
  testsupport::noDelay(fd_);
  mqtt::Connect c;
  c.clientID = clientID;
  if (!mqtt::encode(c, out_) || !flush()) return "connect: cannot send CONNECT";
  for (;;) {
    mqtt::Packet p;
    auto status = in_.next(p);
    if (status == mqtt::DecodeStatus::kError) return "connect: " + in_.error();
    if (status == mqtt::DecodeStatus::kPacket) {
      auto* ack = std::get_if<mqtt::Connack>(&p);
      if (!ack || ack->returnCode != 0) return "connect: refused by the broker";
      return "";
    }
    // Reached only when the decoder needs more bytes.
    auto room = in_.prepare(4096);
    auto n = ::recv(fd_, room.data(), room.size(), 0);
    if (n <= 0) return "connect: no CONNACK";
    in_.commit(static_cast<size_t>(n));
  }
}

void Publisher::add(std::string_view topic, std::string_view payload, uint8_t qos) {
  mqtt::Publish p;
  p.topic = topic;
  p.payload = payload;
  p.qos = qos;
  if (qos > 0) {
    // After 65535 the counter wraps to 0, which MQTT forbids as a packet identifier, so 1 follows.
    if (++nextId_ == 0) nextId_ = 1;
    p.packetId = nextId_;
    ++outstanding_;
  }
  mqtt::encode(p, out_);
}

bool Publisher::flush() {
  size_t done = 0;
  while (done < out_.size()) {
    auto n = ::send(fd_, out_.data() + done, out_.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    // out_ is left whole, including bytes already sent, so a failed flush must not be retried on
    // this connection.
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  out_.clear();
  return true;
}

bool Publisher::readAcks(int timeoutMs) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, timeoutMs);
  if (ready < 0) return errno == EINTR;
  if (ready == 0) return true;
  auto room = in_.prepare(64 * 1024);
  // One read may bring many PUBACKs; the loop below takes them all.
  auto n = ::recv(fd_, room.data(), room.size(), MSG_DONTWAIT);
  if (n == 0) return false;
  if (n < 0) return errno == EAGAIN || errno == EINTR;
  in_.commit(static_cast<size_t>(n));
  for (;;) {
    mqtt::Packet packet;
    auto status = in_.next(packet);
    if (status == mqtt::DecodeStatus::kError) return false;
    if (status == mqtt::DecodeStatus::kNeedMore) return true;
    // Matched by number, not by identifier; the check keeps the unsigned count from wrapping below
    // 0.
    if (std::holds_alternative<mqtt::Puback>(packet) && outstanding_ > 0) --outstanding_;
  }
}

}  // namespace bench
