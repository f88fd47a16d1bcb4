// The soak's relay must catch what it is there to catch, or the soak proves
// nothing: an acknowledgement that comes before the file holds its reading,
// and a second acknowledgement of one delivery.
#include "tests/soak/relay.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "tests/support/fake_broker.h"
#include "tests/support/net.h"
#include "tests/support/temp_dir.h"

namespace soak {
namespace {

using namespace std::chrono_literals;

const std::string kNode = "homeassistant/sensor/cardvane/";

std::string puback(uint16_t id) {
  return {'\x40', '\x02', static_cast<char>(id >> 8), static_cast<char>(id & 0xff)};
}

TEST(SoakRelay, FlagsAnAcknowledgementBeforeTheWriteAndASecondOne) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.path();
  testsupport::FakeBroker broker;
  Relay relay(broker.port(), dir, kNode);
  // heatloom's side, played by hand.
  testsupport::Peer client(testsupport::connectLoopback(relay.port()));
  auto upstream = broker.accept();
  ASSERT_TRUE(upstream);

  auto deliver = [&](uint16_t id, const char* reading) {
    upstream->send(testsupport::publish(kNode + "3_temperature/state", reading, 1, id));
    auto p = client.expect<mqtt::Publish>();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->packetId, id);
  };
  auto write = [&](const char* content) { std::ofstream(dir + "/temp_3") << content; };

  deliver(5, "40");
  write("39000");  // an older reading: the acknowledgement is early
  client.send(puback(5));
  deliver(6, "41");
  write("42000");  // a later reading is fine: readings rise
  client.send(puback(6));
  client.send(puback(6));
  deliver(7, "43");
  write("43000");
  client.send(puback(7));
  ASSERT_TRUE(relay.waitAllAcknowledged(5s));

  // Everything was passed on as it came.
  for (uint16_t id : {5, 6, 6, 7}) {
    auto ack = upstream->expect<mqtt::Puback>();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->packetId, id);
  }
  auto faults = relay.faults();
  ASSERT_EQ(faults.size(), 2u);
  EXPECT_EQ(faults[0],
            "connection 1, packet 5: PUBACK for device 3 reading 40000 while its file held 39000");
  EXPECT_EQ(faults[1],
            "connection 1, packet 6: PUBACK with no delivery outstanding (acknowledged twice?)");
  auto stats = relay.stats();
  EXPECT_EQ(stats.delivered, 3u);
  EXPECT_EQ(stats.acknowledged, 3u);
  EXPECT_EQ(relay.acks().size(), 3u);
}

}  // namespace
}  // namespace soak
