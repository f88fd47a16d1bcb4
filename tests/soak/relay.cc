/*
 * Forwards bytes between heatloom and the broker on one thread and checks the MQTT packets in them
 * on the way. loop() polls the sockets and hands a readable one to pump(), which shows the bytes
 * to inspect() before sending them on; inspect() notes deliveries and has onPuback() match
 * acknowledgements to them. Other threads reach in through atomics, an eventfd that wakes the
 * poll, and results guarded by mu_; conns_ has no lock and is the relay thread's until the
 * destructor has joined it.
 */
#include "tests/soak/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unordered_map>

#include "lib/mqtt/codec.h"
#include "tests/support/net.h"

namespace soak {

namespace {

// The whole content of a small file as an integer; false if it is missing or
// holds something else.
bool readInteger(const std::string& path, int64_t& value) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[32];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return false;
  auto [end, ec] = std::from_chars(buf, buf + n, value);
  // The whole content must be the number: "39000" passes, but "39000" with a newline fails, as
  // parsing ends one byte short.
  return ec == std::errc() && end == buf + n;
}

}  // namespace

// One relayed connection, owned by its pointer in conns_. down is heatloom's socket and up the
// broker's; up is -1 while the broker is awaited, and down at -1 marks the connection for deletion
// in loop().
struct Relay::Conn {
  uint32_t seq = 0;
  int down = -1, up = -1;
  std::string early;  // heatloom's bytes while the broker is not yet reached
  mqtt::Decoder fromBroker, fromClient;
  bool inspectBroker = true, inspectClient = true;
  std::unordered_map<uint16_t, Delivery> pending;
};

Relay::Relay(int brokerPort, std::string outDir, std::string topicPrefix)
    : brokerPort_(brokerPort), outDir_(std::move(outDir)), topicPrefix_(std::move(topicPrefix)) {
  listenFd_ = testsupport::listenLoopback(0);
  port_ = listenFd_ >= 0 ? testsupport::localPort(listenFd_) : -1;
  if (port_ < 0) {
    std::perror("relay: listen");
    std::abort();
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  thread_ = std::thread([this] { loop(); });
}

Relay::~Relay() {
  // Set before the write, so that the loop finds it true once the eventfd wakes it.
  stop_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
  thread_.join();
  for (Conn* c : conns_) {
    closeConn(*c);
    delete c;
  }
  ::close(listenFd_);
  ::close(wakeFd_);
}

void Relay::brokerUp() {
  up_ = true;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

Relay::Stats Relay::stats() const {
  std::lock_guard lock(mu_);
  return stats_;
}

std::vector<Relay::Ack> Relay::acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

std::vector<std::string> Relay::faults() const {
  std::lock_guard lock(mu_);
  return faults_;
}

bool Relay::waitAllAcknowledged(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // Each delivery ends up in one of the two sums: 3 delivered, 2 acknowledged and 1 lost with its
  // connection give 3 == 2 + 1. Before the first delivery 0 == 0 holds, and the wait returns at
  // once.
  return cv_.wait_for(
      lock, limit, [&] { return stats_.delivered == stats_.acknowledged + stats_.unackedAtClose; });
}

size_t Relay::openConnections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Relay::fault(std::string what) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(what));
}

void Relay::loop() {
  std::vector<pollfd> fds;
  while (!stop_) {
    fds.clear();
    fds.push_back({wakeFd_, POLLIN, 0});
    fds.push_back({listenFd_, POLLIN, 0});
    // Connection i has its sockets at fds[2 + 2 * i] and fds[3 + 2 * i], so 8 entries mean 3
    // connections. The order must match conns_.
    for (Conn* c : conns_) {
      fds.push_back({c->down, POLLIN, 0});
      fds.push_back({c->up, POLLIN, 0});  // -1 while waiting: poll skips it
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    bool woken = fds[0].revents != 0;
    if (woken) {
      // One read resets the eventfd's counter, however many writes it holds; unread, it would make
      // every later poll() return at once.
      uint64_t n;
      (void)!::read(wakeFd_, &n, sizeof n);
    }
    if (fds[1].revents != 0) acceptOne();
    // The connections polled are the first ones of conns_; acceptOne() only
    // appends.
    for (size_t i = 0, polled = (fds.size() - 2) / 2; i < polled; ++i) {
      Conn& c = *conns_[i];
      bool ok = true;
      if (fds[2 + 2 * i].revents != 0) ok = pump(c, false);
      if (ok && c.up >= 0 && fds[3 + 2 * i].revents != 0) ok = pump(c, true);
      if (ok && c.up < 0 && woken) ok = connectUp(c) || hold_;
      if (!ok) closeConn(c);
    }
    // Deleting waits until the pass is over, because an erase within it would shift conns_ against
    // the indices of fds.
    std::erase_if(conns_, [](Conn* c) {
      if (c->down >= 0) return false;
      delete c;
      return true;
    });
  }
}

void Relay::acceptOne() {
  int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  testsupport::noDelay(fd);
  auto* c = new Conn;
  c->seq = ++nextConn_;
  c->down = fd;
  {
    std::lock_guard lock(mu_);
    ++stats_.connections;
  }
  if (!connectUp(*c) && !hold_) {
    {
      std::lock_guard lock(mu_);
      ++stats_.refused;
    }
    ::close(fd);
    delete c;
    return;
  }
  conns_.push_back(c);
}

// Connects to the broker; false if it is down. Sends what heatloom has sent
// so far.
bool Relay::connectUp(Conn& c) {
  if (!up_) return false;
  int fd = testsupport::connectLoopback(brokerPort_);
  if (fd < 0) return false;
  testsupport::noDelay(fd);
  c.up = fd;
  {
    std::lock_guard lock(mu_);
    ++open_;
  }
  // Goes out before pump() forwards anything newer, which keeps heatloom's bytes in order.
  bool ok = testsupport::sendAll(c.up, c.early);
  c.early.clear();
  return ok;
}

// Moves what one side has sent to the other; false when that side closed or
// the other cannot take it.
bool Relay::pump(Conn& c, bool fromBroker) {
  char buf[65536];
  ssize_t n = ::recv(fromBroker ? c.up : c.down, buf, sizeof buf, 0);
  if (n <= 0) return false;
  std::string_view bytes(buf, static_cast<size_t>(n));
  // Inspecting comes before forwarding: a delivery is in pending before heatloom can acknowledge
  // it, and the file is read before the broker learns of the PUBACK.
  inspect(c, fromBroker, bytes);
  if (!fromBroker && c.up < 0) {
    c.early.append(bytes);
    return true;
  }
  return testsupport::sendAll(fromBroker ? c.down : c.up, bytes);
}

void Relay::inspect(Conn& c, bool fromBroker, std::string_view bytes) {
  bool& on = fromBroker ? c.inspectBroker : c.inspectClient;
  if (!on) return;
  mqtt::Decoder& d = fromBroker ? c.fromBroker : c.fromClient;
  d.feed(bytes);
  mqtt::Packet p;
  for (mqtt::DecodeStatus s; (s = d.next(p)) != mqtt::DecodeStatus::kNeedMore;) {
    if (s == mqtt::DecodeStatus::kError) {
      fault("connection " + std::to_string(c.seq) +
            (fromBroker ? ", from the broker: " : ", from heatloom: ") + d.error());
      // Only the checking of this direction ends; pump() still forwards its bytes.
      on = false;
      return;
    }
    if (fromBroker) {
      auto* pub = std::get_if<mqtt::Publish>(&p);
      if (pub == nullptr || pub->qos != 1) continue;
      // Stored even when it is no reading of the soak, so that its PUBACK finds an entry and is
      // not taken for a second one.
      c.pending[pub->packetId] = reading(pub->topic, pub->payload);
      std::lock_guard lock(mu_);
      ++stats_.delivered;
    } else if (auto* ack = std::get_if<mqtt::Puback>(&p)) {
      onPuback(c, ack->packetId);
    }
  }
}

// The device and reading of a temperature topic with an integer payload;
// an empty device for anything else.
Relay::Delivery Relay::reading(std::string_view topic, std::string_view payload) const {
  if (!topic.starts_with(topicPrefix_)) return {};
  topic.remove_prefix(topicPrefix_.size());
  int64_t value = 0;
  auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
  if (ec != std::errc() || end != payload.data() + payload.size()) return {};
  // After the prefix, "3_temperature/state" with payload "40" gives device "3" and 40000. A
  // payload of "40.5" stops the parse at the point and has already returned an empty device.
  return {std::string(topic.substr(0, topic.find('_'))), value * 1000};
}

void Relay::onPuback(Conn& c, uint16_t id) {
  auto it = c.pending.find(id);
  std::string where = "connection " + std::to_string(c.seq) + ", packet " + std::to_string(id);
  // The first PUBACK erased the entry. A repeated one is not counted, or the sums in
  // waitAllAcknowledged() would no longer match.
  if (it == c.pending.end()) {
    fault(where + ": PUBACK with no delivery outstanding (acknowledged twice?)");
    return;
  }
  // Both names refer into the map entry, so it may be erased only after their last use.
  const auto& [device, milli] = it->second;
  if (device.empty()) {  // not one of the soak's readings: nothing to check
    c.pending.erase(it);
    std::lock_guard lock(mu_);
    ++stats_.acknowledged;
    cv_.notify_all();
    return;
  }
  // Readings rise: a later reading of the device may already be there.
  int64_t inFile = 0;
  bool read = readInteger(outDir_ + "/temp_" + device, inFile);
  if (!read || inFile < milli) {
    fault(where + ": PUBACK for device " + device + " reading " + std::to_string(milli) +
          " while its file held " + (read ? std::to_string(inFile) : "nothing"));
  }
  std::lock_guard lock(mu_);
  // A PUBACK that came too early counts as well: the fault is on record, and waiters are not held
  // up by it.
  ++stats_.acknowledged;
  acks_.push_back({c.seq, id, device, milli});
  c.pending.erase(it);
  cv_.notify_all();
}

void Relay::closeConn(Conn& c) {
  std::lock_guard lock(mu_);
  if (c.up >= 0) {
    ::close(c.up);
    --open_;
  }
  if (c.down >= 0) ::close(c.down);
  c.up = c.down = -1;
  // Deliveries still open can no longer be acknowledged here; moving them to this sum lets
  // waitAllAcknowledged() finish.
  stats_.unackedAtClose += c.pending.size();
  c.pending.clear();
  cv_.notify_all();
}

}  // namespace soak
