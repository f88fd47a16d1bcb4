// Bytes that a broker must not send, each with what it must lead to. The
// codec's test runs every row as bytes; the end-to-end tests run the rows that
// need a client to show their fault. Header only: the codec's test links no
// test support.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace testsupport {

struct MalformedPacket {
  enum class Fault {
    kDecoder,  ///< the decoder rejects the bytes with `text`
    kClient,   ///< the bytes decode, but a client must refuse them, losing the
               ///< connection with `text`
    kCut,      ///< the bytes stop inside a packet and the broker then closes:
               ///< the decoder waits for more, the client loses the connection
               ///< with `text`
  };
  const char* name;
  std::string wire;
  Fault fault;
  const char* text;
};

inline const std::vector<MalformedPacket>& malformedPackets() {
  using Fault = MalformedPacket::Fault;
  auto b = [](std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
  };
  static const std::vector<MalformedPacket> rows = {
      // The fixed header.
      {"reserved packet type 0", b({0x00, 0x00}), Fault::kDecoder,
       "malformed packet: reserved packet type 0"},
      {"reserved packet type 15", b({0xf0, 0x00}), Fault::kDecoder,
       "malformed packet: reserved packet type 15"},
      {"remaining length of five bytes",
       b({0x30,                            // PUBLISH, QoS 0
          0xff, 0xff, 0xff, 0xff, 0x01}),  // a fifth length byte
       Fault::kDecoder, "malformed PUBLISH packet: remaining length longer than 4 bytes"},
      {"CONNACK with flags", b({0x21, 0x02, 0x00, 0x00}), Fault::kDecoder,
       "malformed CONNACK packet: reserved flags set"},
      {"PUBACK with flags",
       b({0x41, 0x02,    // PUBACK, flags 0001
          0x00, 0x01}),  // packet identifier
       Fault::kDecoder, "malformed PUBACK packet: reserved flags set"},
      {"PUBREL without its flags", b({0x60, 0x02, 0x00, 0x01}), Fault::kDecoder,
       "malformed PUBREL packet: reserved flags set"},
      {"SUBSCRIBE without its flags", b({0x80, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x00}),
       Fault::kDecoder, "malformed SUBSCRIBE packet: reserved flags set"},
      {"PINGRESP with flags", b({0xd2, 0x00}), Fault::kDecoder,
       "malformed PINGRESP packet: reserved flags set"},
      // Lengths.
      {"CONNACK too long", b({0x20, 0x03, 0x00, 0x00, 0x00}), Fault::kDecoder,
       "malformed CONNACK packet: unexpected bytes at the end of the packet"},
      {"CONNACK too short", b({0x20, 0x01, 0x00}), Fault::kDecoder,
       "malformed CONNACK packet: packet too short"},
      {"PINGRESP with a body", b({0xd0, 0x01, 0x00}), Fault::kDecoder,
       "malformed PINGRESP packet: unexpected bytes at the end of the packet"},
      {"PUBLISH topic past the end", b({0x30, 0x03, 0x00, 0x05, 'a'}), Fault::kDecoder,
       "malformed PUBLISH packet: string longer than packet"},
      {"PUBLISH at QoS 1 without its identifier", b({0x32, 0x04, 0x00, 0x01, 't', 0x00}),
       Fault::kDecoder, "malformed PUBLISH packet: packet too short"},
      // Fields.
      {"CONNACK with reserved acknowledge flags", b({0x20, 0x02, 0x02, 0x00}), Fault::kDecoder,
       "malformed CONNACK packet: reserved acknowledge flags set"},
      {"PUBLISH at QoS 3",
       b({0x36, 0x05,       // PUBLISH, QoS bits 11
          0x00, 0x01, 't',  // topic "t"
          0x00, 0x01}),     // packet identifier 1
       Fault::kDecoder, "malformed PUBLISH packet: QoS 3"},
      {"PUBLISH with DUP at QoS 0", b({0x38, 0x03, 0x00, 0x01, 't'}), Fault::kDecoder,
       "malformed PUBLISH packet: DUP flag set at QoS 0"},
      {"PUBLISH with an empty topic",
       b({0x30, 0x03,  // PUBLISH, QoS 0
          0x00, 0x00,  // topic of length 0
          'x'}),
       Fault::kDecoder, "malformed PUBLISH packet: empty topic"},
      {"NUL byte in the topic", b({0x30, 0x04, 0x00, 0x02, 'a', 0x00}), Fault::kDecoder,
       "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"bad continuation byte in the topic", b({0x30, 0x04, 0x00, 0x02, 0xc3, 0x28}),
       Fault::kDecoder, "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"invalid UTF-8 byte in the topic", b({0x30, 0x05, 0x00, 0x03, 'a', 0xff, 'b'}),
       Fault::kDecoder, "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"UTF-16 surrogate in the topic", b({0x30, 0x05, 0x00, 0x03, 0xed, 0xa0, 0x80}),
       Fault::kDecoder, "malformed PUBLISH packet: topic is not valid UTF-8"},
      {"wildcard in a PUBLISH topic", b({0x30, 0x04, 0x00, 0x02, 'a', '#'}), Fault::kDecoder,
       "malformed PUBLISH packet: wildcard in topic"},
      {"PUBLISH at QoS 1 with identifier 0", b({0x32, 0x05, 0x00, 0x01, 't', 0x00, 0x00}),
       Fault::kDecoder, "malformed PUBLISH packet: packet identifier 0"},
      {"PUBACK with identifier 0", b({0x40, 0x02, 0x00, 0x00}), Fault::kDecoder,
       "malformed PUBACK packet: packet identifier 0"},
      {"SUBACK with identifier 0", b({0x90, 0x03, 0x00, 0x00, 0x01}), Fault::kDecoder,
       "malformed SUBACK packet: packet identifier 0"},
      {"SUBACK without a return code", b({0x90, 0x02, 0x12, 0x34}), Fault::kDecoder,
       "malformed SUBACK packet: no return codes"},
      {"SUBSCRIBE without filters", b({0x82, 0x02, 0x00, 0x01}), Fault::kDecoder,
       "malformed SUBSCRIBE packet: no topic filters"},
      {"SUBSCRIBE at QoS 3", b({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'a', 0x03}), Fault::kDecoder,
       "malformed SUBSCRIBE packet: invalid requested QoS"},
      {"CONNECT of an unknown protocol",
       b({0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x05, 0x02, 0x00, 0x3c, 0x00, 0x00}),
       Fault::kDecoder, "malformed CONNECT packet: unsupported protocol name or level"},
      {"CONNECT with the reserved flag",
       b({0x10, 0x0c, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x03, 0x00, 0x3c, 0x00, 0x00}),
       Fault::kDecoder, "malformed CONNECT packet: reserved connect flag set"},
      {"CONNECT with a password alone",
       b({0x10, 0x0f, 0x00, 0x04, 'M', 'Q', 'T', 'T', 0x04, 0x42, 0x00, 0x3c, 0x00, 0x00, 0x00,
          0x01, 'p'}),
       Fault::kDecoder, "malformed CONNECT packet: password without user name"},
      // Well-formed packets that a broker has no business sending.
      {"a second CONNACK", b({0x20, 0x02, 0x00, 0x00}), Fault::kClient,
       "unexpected CONNACK packet from the broker"},
      {"SUBSCRIBE from the broker", b({0x82, 0x06, 0x00, 0x01, 0x00, 0x01, 'x', 0x00}),
       Fault::kClient, "unexpected SUBSCRIBE packet from the broker"},
      // Packets that never end.
      {"fixed header cut short", b({0x30, 0xff}),  // the length goes on, the stream does not
       Fault::kCut, "EOF"},
      {"PUBLISH body cut short",
       b({0x30, 0x0a,                   // PUBLISH, remaining length 10
          0x00, 0x03, 'a', '/', 'b'}),  // topic, then nothing
       Fault::kCut, "EOF"},
  };
  return rows;
}

}  // namespace testsupport
