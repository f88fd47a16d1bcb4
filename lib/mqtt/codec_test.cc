/*
 * Checks the MQTT codec from the bottom up: variable-length integers first, then whole packets
 * against handwritten bytes, then the streaming Decoder fed in pieces of various sizes. The table
 * from wireCases() drives both the whole-packet test and the byte-by-byte Decoder test, so a
 * packet added there is tried in both. Packets are compared by encoding them again and comparing
 * bytes. Decoded packets hold views, so a test must keep the input alive, or copy what it needs,
 * before the buffer changes.
 */
#include "lib/mqtt/codec.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace mqtt {
namespace {

using namespace std::string_literals;

// Appending byte by byte keeps 0x00, where a string built from a plain char pointer would stop.
// Values from 0x80 up may turn negative as char, but the bit pattern is the one wanted.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// The checks are EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and so
// need a void function. If encode fails and leaves only the prefix, the result is empty and the
// caller's comparison with the wire bytes fails too.
std::string encoded(const Packet& p) {
  std::string out = "prefix";  // encoders append; what is there stays
  EXPECT_TRUE(encode(p, out));
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

// Seven bits go in a byte, lowest group first, and the high bit says that another byte follows. So
// 128 is 0x80 0x01: low group 0 with the high bit set, then 1. Apart from 0, the values sit on
// both sides of a change in length, up to 268435455 (2^28 - 1), the last that fits in four bytes.
TEST(Varint, Boundaries) {
  struct Case {
    uint32_t value;
    std::string wire;
  } cases[] = {
      {0, bytes({0x00})},
      {127, bytes({0x7f})},
      {128, bytes({0x80, 0x01})},
      {16383, bytes({0xff, 0x7f})},
      {16384, bytes({0x80, 0x80, 0x01})},
      {2097151, bytes({0xff, 0xff, 0x7f})},
      {2097152, bytes({0x80, 0x80, 0x80, 0x01})},
      {268435455, bytes({0xff, 0xff, 0xff, 0x7f})},
  };
  for (const auto& c : cases) {
    // Four bytes is the longest legal form. There is no terminator, so the returned count has to
    // bound the comparison.
    char out[4];
    size_t n = encodeVarint(c.value, out);
    EXPECT_EQ(std::string(out, n), c.wire) << c.value;
    uint32_t value = 0;
    size_t used = 0;
    // The trailing text shows that decoding stops at the last varint byte and that `used` leaves
    // out what follows.
    ASSERT_EQ(decodeVarint(c.wire + "rest", value, used), VarintStatus::kOk) << c.value;
    EXPECT_EQ(value, c.value);
    EXPECT_EQ(used, c.wire.size());
    // Every proper prefix asks for more.
    for (size_t k = 0; k < c.wire.size(); ++k)
      EXPECT_EQ(decodeVarint(c.wire.substr(0, k), value, used), VarintStatus::kNeedMore);
  }
  char out[4];
  // 2^28 would need a fifth byte, so the encoder reports a length of 0.
  EXPECT_EQ(encodeVarint(268435456, out), 0u);
  uint32_t value;
  size_t used;
  // The fourth byte still has its high bit set, which is what makes this too long instead of
  // merely incomplete.
  EXPECT_EQ(decodeVarint(bytes({0xff, 0xff, 0xff, 0xff, 0x01}), value, used),
            VarintStatus::kTooLong);
}

struct WireCase {
  const char* name;
  Packet packet;
  std::string wire;
};

// Every packet type, both directions: encode gives exactly these bytes, and
// decoding them gives a packet that encodes to them again.
std::vector<WireCase> wireCases() {
  static const std::string kSubackCodes = bytes({0x01, 0x80});  // outlives the views
  // Fields not set here test the defaults: the expected bytes want protocol MQTT at level 4 with a
  // clean session. The flags 0xc2 are 0x80 for the user name, 0x40 for the password and 0x02 for
  // the clean session. The remaining length is 10 for the fixed fields, 2 + 15 for the client
  // identifier and 3 each for user name and password: 33.
  Connect full;
  full.keepAlive = 60;
  full.clientID = "heatloom-0aff31";
  full.hasUsername = true, full.username = "u";
  full.hasPassword = true, full.password = "p";
  // The older protocol has a six-letter name, so its fixed fields take 12 bytes, and three
  // one-letter strings of 3 bytes each bring the length to 21. The flags 0x2c are 0x20 for will
  // retain, 0x08 for will QoS 1 and 0x04 for the will itself.
  Connect v31;
  v31.protocolName = "MQIsdp", v31.protocolLevel = 3;
  v31.cleanSession = false, v31.keepAlive = 10, v31.clientID = "c";
  v31.will = true, v31.willQos = 1, v31.willRetain = true, v31.willTopic = "w",
  v31.willMessage = "x";
  // The high half of the first byte is the packet type and the low half its flags: 0x3b is PUBLISH
  // (0x30) with DUP (0x08), QoS 1 (0x02) and RETAIN (0x01). A PUBLISH at QoS 0 has no packet
  // identifier, so its length of 9 is 2 + 3 for the topic and 4 for the payload.
  return {
      {"CONNECT 3.1.1, user and password", full,
       bytes({0x10, 33,                        // CONNECT, remaining length
              0x00, 0x04, 'M', 'Q', 'T', 'T',  // protocol name
              0x04,                            // level 4
              0xc2,                            // user name, password, clean session
              0x00, 0x3c,                      // keep-alive 60
              0x00, 0x0f}) +
           "heatloom-0aff31" +         // client identifier
           bytes({0x00, 0x01, 'u',     // user name
                  0x00, 0x01, 'p'})},  // password
      {"CONNECT 3.1 with a will", v31,
       bytes({0x10, 21,                                  // CONNECT, remaining length
              0x00, 0x06, 'M', 'Q', 'I', 's', 'd', 'p',  // protocol name
              0x03,                                      // level 3
              0x2c,                                      // will retain, will QoS 1, will
              0x00, 0x0a,                                // keep-alive 10
              0x00, 0x01, 'c',                           // client identifier
              0x00, 0x01, 'w',                           // will topic
              0x00, 0x01, 'x'})},                        // will message
      {"CONNACK", Connack{true, 5}, bytes({0x20, 0x02, 0x01, 0x05})},
      {"PUBLISH QoS 0", Publish{"a/b", "47.5", 0, false, false, 0},
       bytes({0x30, 0x09,                 // PUBLISH QoS 0, remaining length
              0x00, 0x03, 'a', '/', 'b',  // topic
              '4', '7', '.', '5'})},      // payload
      {"PUBLISH QoS 1 dup retain", Publish{"t", "", 1, true, true, 0x1234},
       bytes({0x3b, 0x05,       // PUBLISH, DUP, QoS 1, RETAIN; remaining length
              0x00, 0x01, 't',  // topic
              0x12, 0x34})},    // packet identifier, empty payload
      {"PUBLISH QoS 2", Publish{"t", "x", 2, false, false, 7},
       bytes({0x34, 0x06, 0x00, 0x01, 't', 0x00, 0x07, 'x'})},
      {"PUBACK", Puback{0x0102}, bytes({0x40, 0x02, 0x01, 0x02})},
      {"PUBREC", Pubrec{1}, bytes({0x50, 0x02, 0x00, 0x01})},
      {"PUBREL", Pubrel{1}, bytes({0x62, 0x02, 0x00, 0x01})},  // flags 0010
      {"PUBCOMP", Pubcomp{1}, bytes({0x70, 0x02, 0x00, 0x01})},
      {"SUBSCRIBE", Subscribe{10, {{"a/#", 1}, {"+", 2}}},
       bytes({0x82, 0x0c,                       // SUBSCRIBE (flags 0010), remaining length
              0x00, 0x0a,                       // packet identifier
              0x00, 0x03, 'a', '/', '#', 0x01,  // filter, QoS 1
              0x00, 0x01, '+', 0x02})},         // filter, QoS 2
      {"SUBACK", Suback{10, kSubackCodes}, bytes({0x90, 0x04, 0x00, 0x0a, 0x01, 0x80})},
      {"UNSUBSCRIBE", Unsubscribe{3, {"a", "b"}},
       bytes({0xa2, 0x08, 0x00, 0x03, 0x00, 0x01, 'a', 0x00, 0x01, 'b'})},
      {"UNSUBACK", Unsuback{3}, bytes({0xb0, 0x02, 0x00, 0x03})},
      {"PINGREQ", Pingreq{}, bytes({0xc0, 0x00})},
      {"PINGRESP", Pingresp{}, bytes({0xd0, 0x00})},
      {"DISCONNECT", Disconnect{}, bytes({0xe0, 0x00})},
  };
}

TEST(Codec, WireFormOfEveryPacket) {
  for (const auto& c : wireCases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.packet), c.wire);
    Packet decoded;
    size_t used = 0;
    std::string error;
    // It needs a name because the decoded packet is encoded again further down; a temporary would
    // be gone by then. The extra bytes check that `used` ends with the packet.
    std::string input = c.wire + "next";  // decoded views point into it
    ASSERT_EQ(decodePacket(input, decoded, used, error), DecodeStatus::kPacket) << error;
    EXPECT_EQ(used, c.wire.size());
    // Comparing the variant's index catches a packet that was decoded as another type.
    EXPECT_EQ(decoded.index(), c.packet.index());
    EXPECT_EQ(encoded(decoded), c.wire);
  }
}

TEST(Codec, RemainingLengthAcrossVarintSizes) {
  // A PUBLISH whose body is exactly n bytes: topic "t" (3 bytes) + payload.
  for (uint32_t n : {127u, 128u, 16383u, 16384u, 2097151u, 2097152u}) {
    // The topic takes two length bytes and one letter, hence n - 3. For n = 128 the payload is 125
    // bytes and the whole packet 1 + 2 + 128 = 131.
    std::string payload(n - 3, 'x');
    std::string wire;
    ASSERT_TRUE(encode(Publish{"t", payload}, wire));
    char varint[4];
    size_t k = encodeVarint(n, varint);
    // The length starts at offset 1, behind the type byte, and k is the number of bytes it takes
    // for this n.
    EXPECT_EQ(wire.substr(1, k), std::string(varint, k)) << n;
    EXPECT_EQ(wire.size(), 1 + k + n);
    Packet p;
    size_t used;
    std::string error;
    ASSERT_EQ(decodePacket(wire, p, used, error), DecodeStatus::kPacket) << n;
    EXPECT_EQ(std::get<Publish>(p).payload.size(), n - 3);
  }
}

// A string is preceded by a 16-bit length, so 65535 bytes fit and 65536 do not. A SUBSCRIBE
// without filters and a QoS of 3 are refused as well.
TEST(Codec, EncodeRefusesWhatTheFormatCannotHold) {
  std::string big(65536, 'a');
  std::string out = "kept";
  EXPECT_FALSE(encode(Publish{big, "x"}, out));
  EXPECT_FALSE(encode(Subscribe{1, {{big, 1}}}, out));
  EXPECT_FALSE(encode(Subscribe{1, {}}, out));
  EXPECT_FALSE(encode(Subscribe{1, {{"a", 3}}}, out));
  EXPECT_FALSE(encode(Publish{"t", "x", 3}, out));
  // One look after five refusals is enough: had a failed encode left part of a packet behind, it
  // would still be here.
  EXPECT_EQ(out, "kept");
  EXPECT_TRUE(encode(Publish{std::string(65535, 'a'), "x"}, out));
}

// The whole error text is compared, so rewording a message in the codec means changing it here
// too. The type is known from the first byte, which is why even a bad length is reported under the
// packet's name; types 0 and 15 have no name and give the plain "malformed packet".
TEST(Codec, MalformedInput) {
  struct Case {
    const char* name;
    std::string wire;
    const char* error;
  } cases[] = {
      {"type 0", bytes({0x00, 0x00}), "malformed packet: reserved packet type 0"},
      {"type 15", bytes({0xf0, 0x00}), "malformed packet: reserved packet type 15"},
      {"CONNACK flags", bytes({0x21, 0x02, 0x00, 0x00}),
       "malformed CONNACK packet: reserved flags set"},
      {"SUBSCRIBE flags 0", bytes({0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}),
       "malformed SUBSCRIBE packet: reserved flags set"},
      {"PUBREL flags 0", bytes({0x60, 0x02, 0x00, 0x01}),
       "malformed PUBREL packet: reserved flags set"},
      {"varint of 5 bytes", bytes({0x30, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "malformed PUBLISH packet: remaining length longer than 4 bytes"},
      {"CONNACK too long", bytes({0x20, 0x03, 0x00, 0x00, 0x00}),
       "malformed CONNACK packet: unexpected bytes at the end of the packet"},
      {"CONNACK too short", bytes({0x20, 0x01, 0x00}),
       "malformed CONNACK packet: packet too short"},
      {"CONNACK reserved bits", bytes({0x20, 0x02, 0x02, 0x00}),
       "malformed CONNACK packet: reserved acknowledge flags set"},
      {"PUBLISH QoS 3", bytes({0x36, 0x05, 0x00, 0x01, 't', 0x00, 0x01}),
       "malformed PUBLISH packet: QoS 3"},
      {"PUBLISH DUP at QoS 0", bytes({0x38, 0x03, 0x00, 0x01, 't'}),
       "malformed PUBLISH packet: DUP flag set at QoS 0"},
      {"PUBLISH empty topic", bytes({0x30, 0x03, 0x00, 0x00, 'x'}),
       "malformed PUBLISH packet: empty topic"},
      {"PUBLISH NUL in topic", bytes({0x30, 0x04, 0x00, 0x02, 'a', 0x00}),
       "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"PUBLISH bad UTF-8", bytes({0x30, 0x04, 0x00, 0x02, 0xc3, 0x28}),
       "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"PUBLISH wildcard", bytes({0x30, 0x04, 0x00, 0x02, 'a', '#'}),
       "malformed PUBLISH packet: wildcard in topic"},
      {"PUBLISH topic past the end", bytes({0x30, 0x03, 0x00, 0x05, 'a'}),
       "malformed PUBLISH packet: string longer than packet"},
      {"PUBLISH QoS 1 id 0", bytes({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}),
       "malformed PUBLISH packet: packet identifier 0"},
      {"PUBLISH QoS 1 no id", bytes({0x32, 0x04, 0x00, 0x01, 't', 0x00}),
       "malformed PUBLISH packet: packet too short"},
      {"PUBACK id 0", bytes({0x40, 0x02, 0x00, 0x00}),
       "malformed PUBACK packet: packet identifier 0"},
      {"SUBACK no codes", bytes({0x90, 0x02, 0x00, 0x01}),
       "malformed SUBACK packet: no return codes"},
      {"SUBSCRIBE no filters", bytes({0x82, 0x02, 0x00, 0x01}),
       "malformed SUBSCRIBE packet: no topic filters"},
      {"SUBSCRIBE QoS 3", bytes({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03}),
       "malformed SUBSCRIBE packet: invalid requested QoS"},
      {"PINGRESP with body", bytes({0xd0, 0x01, 0x00}),
       "malformed PINGRESP packet: unexpected bytes at the end of the packet"},
      {"CONNECT unknown protocol",
       bytes({0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3c, 0x00, 0x00}),
       "malformed CONNECT packet: unsupported protocol name or level"},
      {"CONNECT reserved flag",
       bytes({0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x03, 0x00, 0x3c, 0x00, 0x00}),
       "malformed CONNECT packet: reserved connect flag set"},
      {"CONNECT password alone",
       bytes({0x10, 0x0f, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x42, 0x00, 0x3c, 0x00, 0x00, 0x00,
              0x01, 'p'}),
       "malformed CONNECT packet: password without user name"},
  };
  for (const auto& c : cases) {
    Packet p;
    size_t used = 0;
    std::string error;
    EXPECT_EQ(decodePacket(c.wire, p, used, error), DecodeStatus::kError) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

// The literals with an embedded NUL need the s suffix: without it "a\0b" would become just "a",
// which is valid. An overlong form spends more bytes than the character needs, as 0xc0 0xaf does
// for 0x2f.
TEST(Codec, Utf8Rules) {
  struct Case {
    std::string s;
    bool valid;
  } cases[] = {
      {"", true},
      {"homeassistant/sensor", true},
      {"\xc3\xa9", true},           // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x94\xa5", true},   // U+1F525
      {"\xef\xbf\xbf", true},       // U+FFFF is allowed
      {"a\0b"s, false},             // U+0000
      {"\xc0\xaf", false},          // overlong '/'
      {"\xe0\x80\xaf", false},      // overlong '/'
      {"\xed\xa0\x80", false},      // surrogate U+D800
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"\xe2\x82", false},          // truncated sequence
      {"\xc3\x28", false},          // bad continuation byte
      // Past the first eight bytes, which are checked a word at a time.
      {"homeassistant/sensor/caf\xc3\xa9/state", true},
      {"homeassistant/\0sensor"s, false},
      {"homeassistant/sensor/\xff", false},
      {"homeassistant/sensor/\xe2\x82", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validMqttUtf8(c.s), c.valid) << testing::PrintToString(c.s);
}

TEST(Decoder, TakesPacketsFedOneByteAtATime) {
  std::string stream;
  for (const auto& c : wireCases()) stream += c.wire;
  Decoder d;
  std::vector<std::string> got;
  Packet p;
  for (char b : stream) {
    // The view covers a loop variable that is gone after this turn, so the test relies on the
    // decoder keeping the bytes of an unfinished packet itself.
    d.feed(std::string_view(&b, 1));
    while (true) {
      auto status = d.next(p);
      // This has to come before the break: an error repeats on later calls, so without it the loop
      // would never end.
      ASSERT_NE(status, DecodeStatus::kError) << d.error();
      if (status == DecodeStatus::kNeedMore) break;
      // Encoded at once, while the views in p still hold; the next feed may reuse the buffer
      // behind them.
      got.push_back(encoded(p));
    }
  }
  auto cases = wireCases();
  // The loop below indexes both vectors by the same i, so the test must stop here if the counts
  // differ.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], cases[i].wire) << cases[i].name;
  EXPECT_EQ(d.buffered(), 0u);
}

TEST(Decoder, PublishIsDecodedInPlace) {
  Decoder d;
  std::string wire;
  encode(Publish{"a/b", "payload"}, wire);
  encode(Publish{"c", "more", 1, false, false, 9}, wire);
  // This is the path of a socket read: ask for room, write into it directly, then commit the
  // number of bytes that really arrived.
  auto room = d.prepare(wire.size());
  std::copy(wire.begin(), wire.end(), room.begin());
  d.commit(wire.size());
  // Two separate packets, because the views of the first are checked after the second has been
  // taken.
  Packet p1, p2;
  ASSERT_EQ(d.next(p1), DecodeStatus::kPacket);
  ASSERT_EQ(d.next(p2), DecodeStatus::kPacket);
  // Both packets are views into the one buffer the bytes were read into.
  const auto& a = std::get<Publish>(p1);
  const auto& b = std::get<Publish>(p2);
  // Four bytes precede the topic: the type, a one-byte remaining length and the topic's two length
  // bytes.
  EXPECT_EQ(a.topic.data(), room.data() + 4);
  EXPECT_EQ(a.payload, "payload");
  EXPECT_EQ(b.topic, "c");
  EXPECT_EQ(b.packetId, 9);
  EXPECT_EQ(b.payload.data() + b.payload.size(), room.data() + wire.size());
  // Comes last because it passes p1 again, and `a` refers into p1.
  EXPECT_EQ(d.next(p1), DecodeStatus::kNeedMore);
}

TEST(Decoder, ErrorIsSticky) {
  Decoder d;
  d.feed(bytes({0xd0, 0x00, 0xf0, 0x00, 0xd0, 0x00}));  // PINGRESP, reserved type, PINGRESP
  Packet p;
  EXPECT_EQ(d.next(p), DecodeStatus::kPacket);
  EXPECT_EQ(d.next(p), DecodeStatus::kError);
  EXPECT_EQ(d.error(), "malformed packet: reserved packet type 15");
  // A good packet after the bad one does not revive the decoder, and the first error text stays.
  d.feed(bytes({0xd0, 0x00}));
  EXPECT_EQ(d.next(p), DecodeStatus::kError);
  EXPECT_EQ(d.error(), "malformed packet: reserved packet type 15");
}

TEST(Decoder, AnnouncedLengthCostsNothingUntilSent) {
  Decoder d;
  // PUBLISH announcing 100 MB, followed by a few bytes of it.
  d.feed(bytes({0x30, 0x80, 0x80, 0x80, 0x32, 0x00, 0x01, 't'}));
  Packet p;
  EXPECT_EQ(d.next(p), DecodeStatus::kNeedMore);
  // Free room plus held bytes shows how much buffer there is; it must not have grown towards the
  // announced length.
  EXPECT_LT(d.prepare(0).size() + d.buffered(), 4096u);

  Decoder limited(1024);
  // 0x81 0x08 is 1 + 8 * 128 = 1025, one over the limit. The refusal needs only these three bytes,
  // with none of the body there yet.
  limited.feed(bytes({0x90, 0x81, 0x08}));  // SUBACK of 1025 bytes
  EXPECT_EQ(limited.next(p), DecodeStatus::kError);
  EXPECT_EQ(limited.error(), "malformed SUBACK packet: remaining length exceeds the limit");
}

// A PUBLISH over the limit comes out from its head alone once its last byte
// has gone by, whatever the pieces it arrives in; the decoder never holds
// more than its head, and the packet behind it is intact.
TEST(Decoder, OversizedPublishIsReadPastNotHeld) {
  // 0x8a 0x08 is 10 + 8 * 128 = 1034: 4 for the topic, 2 for the packet identifier and 1028 of
  // payload.
  std::string packet = bytes({0x32, 0x8a, 0x08,  // PUBLISH QoS 1, remaining length 1034
                              0x00, 0x02, 'a', 'b',  // topic "ab"
                              0x00, 0x09});          // packet identifier 9
  packet += std::string(1028, 'x');                  // the payload
  const std::string next = bytes({0x30, 0x04, 0x00, 0x01, 't', 'p'});
  // The stream is 1043 bytes long, so 5000 delivers both packets in a single feed, while 1 splits
  // even the head.
  for (size_t piece : {1u, 7u, 100u, 5000u}) {
    Decoder d(64);
    const std::string stream = packet + next;
    Packet p;
    std::vector<Publish> out;
    // Topics and payloads are copied out because the views kept in `out` may not survive the next
    // feed. Only the plain numbers and flags of `out` are read afterwards.
    std::vector<std::string> topics, payloads;
    size_t most = 0;
    for (size_t at = 0; at < stream.size(); at += piece) {
      d.feed(std::string_view(stream).substr(at, piece));
      // Measured before next() takes anything out, when the buffer is at its fullest.
      most = std::max(most, d.buffered());
      while (d.next(p) == DecodeStatus::kPacket) {
        out.push_back(std::get<Publish>(p));
        topics.emplace_back(out.back().topic);
        payloads.emplace_back(out.back().payload);
      }
    }
    ASSERT_EQ(out.size(), 2u) << "piece " << piece;
    EXPECT_TRUE(out[0].oversized);
    EXPECT_EQ(topics[0], "ab");
    EXPECT_EQ(payloads[0], "");
    EXPECT_EQ(out[0].qos, 1);
    EXPECT_EQ(out[0].packetId, 9);
    // The size comes from the announced length, 1034 - 4 - 2, though the payload itself is empty.
    EXPECT_EQ(out[0].payloadSize, 1028u);
    EXPECT_FALSE(out[1].oversized);
    EXPECT_EQ(topics[1], "t");
    EXPECT_EQ(payloads[1], "p");
    // The decoder may hold the piece just fed plus at most the limit of 64, far below the 1037
    // bytes of the large packet.
    EXPECT_LE(most, piece + 64) << "piece " << piece;
  }
  // A head that does not fit the announced length is as malformed as ever.
  Decoder d(4);
  // Five announced bytes are over the limit of 4, so this is an oversized PUBLISH too. Its topic
  // claims 9 bytes where only 3 are left, and that gives an error instead of being read past.
  d.feed(bytes({0x30, 0x05, 0x00, 0x09, 'a', 'b', 'c'}));
  Packet p;
  EXPECT_EQ(d.next(p), DecodeStatus::kError);
  EXPECT_EQ(d.error(), "malformed PUBLISH packet: string longer than packet");
}

}  // namespace
}  // namespace mqtt
