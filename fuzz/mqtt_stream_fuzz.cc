// The MQTT stream decoder, fed the input in pieces of fuzzer-chosen sizes.
//
// Input: one control byte, then the stream. The control byte picks the
// packet size limit (bits 0-2), whether the stream goes in at once, byte by
// byte or in pieces (bits 3-4), the largest piece (bits 5-6), and whether the
// decoder is once asked for over a megabyte of room (bit 7).
//
// Checks:
//  - the stream decoder yields the same packets, and ends in the same state
//    (need more with the same bytes left, or the same error), as decoding the
//    whole stream at once with decodePacket;
//  - an error is sticky: more bytes change neither the status nor the text;
//  - every packet decoded re-encodes to the bytes it came from (with the
//    shortest form of the remaining length), and those decode to a packet
//    that encodes the same way again;
//  - no packet over the limit is ever returned.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "lib/mqtt/codec.h"

namespace {

using mqtt::DecodeStatus;

constexpr uint32_t kLimits[8] = {mqtt::kMaxRemainingLength, 0, 2, 3, 16, 100, 1000, 65'535};

// What decoding a whole stream gives: the packets, re-encoded, and the end.
struct Outcome {
  std::vector<std::string> packets;
  DecodeStatus end = DecodeStatus::kNeedMore;
  std::string error;
  size_t left = 0;  // bytes not taken, when the end is kNeedMore
};

std::string encoded(const mqtt::Packet& p) {
  std::string out;
  CHECK(mqtt::encode(p, out));
  return out;
}

// The packet's own bytes with the remaining length in its shortest form.
std::string canonical(std::string_view wire) {
  uint32_t length = 0;
  size_t used = 0;
  CHECK(mqtt::decodeVarint(wire.substr(1), length, used) == mqtt::VarintStatus::kOk);
  char varint[4];
  size_t n = mqtt::encodeVarint(length, varint);
  CHECK(n > 0);
  std::string out(1, wire[0]);
  out.append(varint, n);
  out.append(wire.substr(1 + used));
  return out;
}

// An oversized PUBLISH as the outcomes record it: its head re-encoded behind
// a mark that no encoded packet starts with.
std::string oversized(const mqtt::Packet& p) { return "O" + encoded(p); }

Outcome decodeWhole(std::string_view stream, uint32_t limit) {
  Outcome o;
  for (;;) {
    mqtt::Packet p;
    size_t used = 0;
    std::string error;
    DecodeStatus s = mqtt::decodePacket(stream, p, used, error, limit);
    if (s == DecodeStatus::kError) {
      CHECK(error.rfind("malformed ", 0) == 0);
      o.end = s;
      o.error = error;
      return o;
    }
    if (s == DecodeStatus::kNeedMore) {
      o.left = stream.size();
      return o;
    }
    CHECK(used >= 2);
    if (auto* pub = std::get_if<mqtt::Publish>(&p); pub && pub->oversized) {
      // Over the limit: decoded from its head, its payload to be read past.
      uint32_t length = 0;
      size_t varint = 0;
      CHECK(mqtt::decodeVarint(stream.substr(1), length, varint) == mqtt::VarintStatus::kOk);
      CHECK(length > limit && used == 1 + varint + length);
      CHECK(pub->payload.empty() && pub->payloadSize < length);
      if (used > stream.size()) {  // the rest has not come: nothing is held
        o.left = 0;
        return o;
      }
      o.packets.push_back(oversized(p));
      stream.remove_prefix(used);
      continue;
    }
    CHECK(used <= stream.size());
    std::string_view wire = stream.substr(0, used);
    std::string bytes = encoded(p);
    CHECK(bytes == canonical(wire));
    // Decoding the canonical bytes gives a packet that encodes the same.
    mqtt::Packet again;
    size_t againUsed = 0;
    std::string againError;
    CHECK(mqtt::decodePacket(bytes, again, againUsed, againError) == DecodeStatus::kPacket);
    CHECK(againUsed == bytes.size());
    CHECK(encoded(again) == bytes);
    o.packets.push_back(std::move(bytes));
    stream.remove_prefix(used);
  }
}

// A small deterministic generator for the cut points, seeded by the input.
struct Rng {
  uint64_t s;
  uint64_t next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

Outcome decodeStream(std::string_view stream, uint32_t limit, uint8_t mode) {
  mqtt::Decoder d(limit);
  Outcome o;
  Rng rng{0x9e3779b97f4a7c15ULL ^ (uint64_t{mode} << 32) ^ stream.size()};
  size_t fed = 0;
  int bigRooms = 1;  // costs a buffer of over 1 MB, which is enough to see it shrink
  while (fed < stream.size() || fed == 0) {
    size_t n;
    switch (mode & 3) {
      case 0:
        n = stream.size();
        break;  // all at once
      case 1:
        n = 1;
        break;  // byte by byte
      default:
        n = 1 + rng.next() % (2 + ((mode >> 2) & 3) * 20);
        break;
    }
    n = std::min(n, stream.size() - fed);
    std::string_view piece = stream.substr(fed, n);
    if (rng.next() & 1) {
      d.feed(piece);
    } else {
      // The way the client reads a socket: room first, maybe far more than
      // arrives (now and then over the size at which the buffer shrinks).
      size_t room = n + rng.next() % 64;
      if ((mode & 0x10) && bigRooms > 0 && (rng.next() & 7) == 0) {
        --bigRooms;
        room = n + (1u << 20) + 1;
      }
      std::span<char> into = d.prepare(room);
      CHECK(into.size() >= room);
      if (n > 0) std::memcpy(into.data(), piece.data(), n);
      d.commit(n);
    }
    fed += n;
    for (;;) {
      mqtt::Packet p;
      DecodeStatus s = d.next(p);
      if (s == DecodeStatus::kPacket) {
        auto* pub = std::get_if<mqtt::Publish>(&p);
        o.packets.push_back(pub && pub->oversized ? oversized(p) : encoded(p));
        continue;
      }
      if (s == DecodeStatus::kError) {
        o.end = s;
        o.error = d.error();
        // Sticky, whatever comes after.
        d.feed("\x30\x02\x00\x00");
        mqtt::Packet q;
        CHECK(d.next(q) == DecodeStatus::kError);
        CHECK(d.error() == o.error);
        return o;
      }
      break;
    }
    if (stream.empty()) break;
  }
  o.left = d.buffered();
  CHECK(o.left <= stream.size());
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const uint32_t limit = kLimits[control & 7];
  const std::string_view stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  Outcome whole = decodeWhole(stream, limit);
  for (const std::string& p : whole.packets) {
    if (p[0] == 'O') continue;  // read past: its length was over the limit
    uint32_t length = 0;
    size_t used = 0;
    CHECK(mqtt::decodeVarint(std::string_view(p).substr(1), length, used) ==
          mqtt::VarintStatus::kOk);
    CHECK(length <= limit);
  }
  Outcome pieces = decodeStream(stream, limit, static_cast<uint8_t>(control >> 3));
  CHECK(pieces.packets == whole.packets);
  CHECK(pieces.end == whole.end);
  CHECK(pieces.error == whole.error);
  if (whole.end == DecodeStatus::kNeedMore) CHECK(pieces.left == whole.left);
  return 0;
}
