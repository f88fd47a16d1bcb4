/*
 * Plays both ends of an MQTT conversation over loopback sockets, with packets built by hand. A
 * test gets a Peer from FakeBroker for each connection it accepts, then reads the client's packets
 * and answers them one at a time; unread bytes wait in the Peer's buffer between calls. Publisher
 * is the opposite side: it connects in its constructor, queues publishes in one string and sends
 * them in batches, so a caller needs flush() before it relies on delivery. In all three classes a
 * descriptor of -1 means closed.
 */
#include "tests/support/fake_broker.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/net.h"

namespace testsupport {

using Clock = std::chrono::steady_clock;

namespace {

std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Writes the remaining length seven bits at a time, lowest first, with the top bit set while more
// follow: a body of 300 bytes gives 0xac 0x02. The loop tests at its end, so an empty body still
// gets its one length byte, 0.
std::string withHeader(uint8_t first, const std::string& body) {
  std::string out(1, static_cast<char>(first));
  size_t n = body.size();
  do {
    uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(static_cast<char>(b));
  } while (n);
  return out + body;
}

// Never negative, since poll(2) takes a negative timeout as wait for ever. Less than a millisecond
// left counts as 0.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

std::string connack(uint8_t returnCode, bool sessionPresent) {
  return withHeader(0x20, {static_cast<char>(sessionPresent), static_cast<char>(returnCode)});
}

std::string suback(uint16_t packetId, uint8_t returnCode) {
  return withHeader(0x90, u16(packetId) + static_cast<char>(returnCode));
}

std::string publish(std::string_view topic, std::string_view payload, uint8_t qos,
                    uint16_t packetId, bool retain, bool dup) {
  std::string body = u16(static_cast<uint16_t>(topic.size())) + std::string(topic);
  // At QoS 0 the packet has no identifier field, so `packetId` is ignored there.
  if (qos > 0) body += u16(packetId);
  body += payload;
  // QoS 1 with retain, for example, gives 0x30 | 2 | 1 = 0x33.
  return withHeader(static_cast<uint8_t>(0x30 | (dup ? 8 : 0) | qos << 1 | (retain ? 1 : 0)), body);
}

// The explicit length keeps the zero byte, at which a plain C string would end.
std::string pingresp() { return std::string("\xd0\x00", 2); }

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int b : values) s.push_back(static_cast<char>(b));
  return s;
}

// ---- Peer ----

Peer::~Peer() { close(); }

void Peer::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool Peer::send(std::string_view bytes) { return fd_ >= 0 && sendAll(fd_, bytes); }

// Decodes before it reads, because one recv may bring several packets; those left in buf_ are
// returned by later calls without touching the socket, even after the client has closed. The
// deadline is set once and covers all the reads that one packet takes.
std::optional<mqtt::Packet> Peer::next(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    mqtt::Packet packet;
    size_t used = 0;
    std::string error;
    auto status = mqtt::decodePacket(buf_, packet, used, error);
    if (status == mqtt::DecodeStatus::kError) return std::nullopt;
    if (status == mqtt::DecodeStatus::kPacket) {
      raw_ = buf_.substr(0, used);
      buf_.erase(0, used);
      // Decode again from raw_ so that the views outlive the buffer's changes.
      mqtt::decodePacket(raw_, packet, used, error);
      return packet;
    }
    if (fd_ < 0 || eof_) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
    char chunk[65536];
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      // A read error counts as the end too. The next round finds no whole packet in buf_ and
      // returns nullopt.
      eof_ = true;
      continue;
    }
    buf_.append(chunk, static_cast<size_t>(n));
  }
}

std::optional<mqtt::Packet> Peer::nextIgnoringPings(milliseconds limit) {
  // One deadline for the whole call, so that a client that keeps pinging cannot prolong the wait.
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto p = next(milliseconds(msLeft(deadline)));
    if (!p || !std::holds_alternative<mqtt::Pingreq>(*p)) return p;
  }
}

std::optional<mqtt::Connect> Peer::handshake(uint8_t returnCode) {
  auto c = expect<mqtt::Connect>();
  if (c) send(connack(returnCode));
  return c;
}

// Drops only what it reads here; packets already in buf_ stay there for next(). After the test's
// own close() it returns false unless the end had been seen before.
bool Peer::waitClosed(milliseconds limit) {
  auto deadline = Clock::now() + limit;
  char chunk[4096];
  while (fd_ >= 0 && !eof_) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return false;
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) eof_ = true;
  }
  return eof_;
}

// ---- FakeBroker ----

FakeBroker::FakeBroker() {
  // The port is chosen once and kept, so that reopen() after closeListener() serves the same
  // url().
  port_ = freePort();
  reopen();
}

FakeBroker::~FakeBroker() { closeListener(); }

std::string FakeBroker::url() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

void FakeBroker::reopen() {
  if (listenFd_ >= 0) return;
  listenFd_ = listenLoopback(port_);
}

void FakeBroker::closeListener() {
  if (listenFd_ >= 0) ::close(listenFd_);
  listenFd_ = -1;
}

std::unique_ptr<Peer> FakeBroker::accept(milliseconds limit) {
  if (listenFd_ < 0) return nullptr;
  // Polling first keeps accept4 from blocking past `limit` when no client comes.
  pollfd p{listenFd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return nullptr;
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return nullptr;
  noDelay(fd);
  return std::make_unique<Peer>(fd);
}

// ---- Publisher ----

Publisher::Publisher(int port, std::string clientID) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) return;
  noDelay(fd_);
  // Protocol level 4, the clean session flag alone (0x02) and a keep-alive of 60 s, then the
  // client identifier as the only payload field.
  std::string body = u16(4) + "MQTT" + '\x04' + '\x02' + u16(60) +
                     u16(static_cast<uint16_t>(clientID.size())) + clientID;
  mqtt::Packet p;
  if (!sendAll(fd_, withHeader(0x10, body))) {
    disconnect();
    return;
  }
  char chunk[64];
  while (decoder_.next(p) == mqtt::DecodeStatus::kNeedMore) {
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      disconnect();
      return;
    }
    decoder_.feed({chunk, static_cast<size_t>(n)});
  }
  // A refusal or a different packet closes the socket, so connected() is true only after CONNACK
  // 0.
  if (!std::holds_alternative<mqtt::Connack>(p) || std::get<mqtt::Connack>(p).returnCode != 0)
    disconnect();
}

Publisher::~Publisher() { disconnect(); }

bool Publisher::publish(std::string_view topic, std::string_view payload, uint8_t qos,
                        bool retain) {
  uint16_t id = 0;
  if (qos > 0) {
    // Identifier 0 is not allowed in MQTT: after 65535 the counter wraps to 0 and is stepped once
    // more, to 1.
    id = ++nextId_ ? nextId_ : ++nextId_;
    ++unacked_;
  }
  out_ += testsupport::publish(topic, payload, qos, id, retain);
  // Below 16 KiB the packet is only queued, and true says no more than that the connection is
  // open.
  if (out_.size() < 16384) return fd_ >= 0;
  bool ok = fd_ >= 0 && sendAll(fd_, out_);
  out_.clear();
  return ok;
}

bool Publisher::flush(milliseconds limit) {
  if (fd_ < 0 || !sendAll(fd_, out_)) return false;
  out_.clear();
  auto deadline = Clock::now() + limit;
  mqtt::Packet p;
  char chunk[65536];
  while (unacked_ > 0) {
    auto status = decoder_.next(p);
    if (status == mqtt::DecodeStatus::kError) return false;
    if (status == mqtt::DecodeStatus::kPacket) {
      // Acknowledgements are counted, not matched by identifier. Those still missing at a timeout
      // stay in unacked_ for the next flush().
      if (std::holds_alternative<mqtt::Puback>(p)) --unacked_;
      continue;
    }
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, msLeft(deadline)) <= 0) return false;
    auto n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    decoder_.feed({chunk, static_cast<size_t>(n)});
  }
  return true;
}

void Publisher::disconnect() {
  if (fd_ < 0) return;
  // Queued publishes go out ahead of the DISCONNECT, but nothing waits for their PUBACKs.
  if (!out_.empty()) sendAll(fd_, out_);
  sendAll(fd_, std::string("\xe0\x00", 2));
  ::close(fd_);
  fd_ = -1;
}

}  // namespace testsupport
