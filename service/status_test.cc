// The status line as the service manager gets it, through a socket of the
// test's own: its parts, and the device counts kept from the bridge's and the
// failsafe's reports.
#include "service/status.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "tests/support/notify_sink.h"
#include "tests/support/temp_dir.h"

namespace heatloom {
namespace {

using std::chrono::milliseconds;

class Status : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(sink_.notifier, nullptr); }

  // The next datagram; "(none)" when none is waiting.
  std::string next() { return sink_.next(); }

  testsupport::TempDir dir_;
  testsupport::NotifySink sink_{dir_ / "notify"};
  notify::Notifier* notifier_ = sink_.notifier.get();
};

TEST_F(Status, ConnectionPartsAndOneLine) {
  ServiceStatus status(*notifier_, "broker.lan:1883");
  status.connecting();
  EXPECT_EQ(next(), "STATUS=Connecting to broker.lan:1883; 0 devices with files");
  status.connected();
  EXPECT_EQ(next(), "STATUS=Connected to broker.lan:1883; 0 devices with files");
  status.subscribed("homeassistant/sensor/hostb/#");
  EXPECT_EQ(next(),
            "STATUS=Subscribed to homeassistant/sensor/hostb/# at broker.lan:1883; 0 devices with "
            "files");
  // A newline would end the variable and start another.
  status.lost("read: connection reset\nREADY=1");
  EXPECT_EQ(next(),
            "STATUS=Connection to broker.lan:1883 lost (read: connection reset READY=1), "
            "reconnecting; 0 devices with files");
  EXPECT_EQ(next(), "(none)");
}

// A failed attempt says why, which attempt it was and when the next comes;
// the same again is no news. After a first connection it is reconnecting.
TEST_F(Status, AFailedAttemptShowsItsReasonAndTheNextTry) {
  using mqtt::Reason;
  ServiceStatus status(*notifier_, "broker.lan:8883");
  status.connecting();
  next();
  const std::string expired =
      "tls handshake with broker.lan:8883: the broker's certificate could not be verified: "
      "certificate has expired";
  auto failed = [&](Reason reason, int attempt, std::optional<milliseconds> wait) {
    status.attemptFailed({{reason, expired}, attempt, wait});
  };
  failed(Reason::kTlsVerification, 3, milliseconds(10'000));
  failed(Reason::kTlsVerification, 3, milliseconds(10'000));
  EXPECT_EQ(next(),
            "STATUS=Connecting to broker.lan:8883: TLS verification failed (attempt 3, next in "
            "10 s); 0 devices with files");
  EXPECT_EQ(next(), "(none)");
  status.connected();
  EXPECT_EQ(next(), "STATUS=Connected to broker.lan:8883; 0 devices with files");
  failed(Reason::kConnectionRefused, 2, milliseconds(1'500));
  EXPECT_EQ(next(),
            "STATUS=Reconnecting to broker.lan:8883: connection refused (attempt 2, next in 2 s); "
            "0 devices with files");
  failed(Reason::kNameNotResolved, 1, std::nullopt);
  EXPECT_EQ(next(),
            "STATUS=Reconnecting to broker.lan:8883: name not resolved (attempt 1, no more); 0 "
            "devices with files");
}

// Without a failsafe watch, and with one that removes a file or writes its
// value into it: a datagram per change of a count, none per reading.
TEST_F(Status, DeviceCountsChangeOnlyWithTheirDevices) {
  ServiceStatus status(*notifier_, "b:1");
  DeviceCount count(status);
  auto write = [&](const char* device) {
    count.lock();
    count.written(device, std::string("/run/heatloom/temp_") + device, 47500);
    count.unlock();
  };
  write("0");
  EXPECT_EQ(next(), "STATUS=; 1 device with files");
  write("0");
  write("0");
  EXPECT_EQ(next(), "(none)");
  write("1");
  EXPECT_EQ(next(), "STATUS=; 2 devices with files");
  count.acted("0", false, "Device 0 ...: wrote 100000 to /run/heatloom/temp_0");
  EXPECT_EQ(next(),
            "STATUS=; 2 devices with files; failsafe: 1 device without readings (last: Device 0 "
            "...: wrote 100000 to /run/heatloom/temp_0)");
  count.acted("1", true, "Device 1 ...: removed /run/heatloom/temp_1");
  EXPECT_EQ(next(),
            "STATUS=; 1 device with files; failsafe: 2 devices without readings (last: Device 1 "
            "...: removed /run/heatloom/temp_1)");
  // Device 1 comes back: device 0's action is the one left to show.
  write("1");
  EXPECT_EQ(next(),
            "STATUS=; 2 devices with files; failsafe: 1 device without readings (last: Device 0 "
            "...: wrote 100000 to /run/heatloom/temp_0)");
  write("0");
  EXPECT_EQ(next(), "STATUS=; 2 devices with files");
  EXPECT_EQ(next(), "(none)");
}

// Expected devices: how many report, a reading since the start and no
// action of the failsafe since; a value written in advance makes a file.
TEST_F(Status, ExpectedDevicesReportingAmongThem) {
  ServiceStatus status(*notifier_, "b:1");
  DeviceCount count(status, {"0", "1"});
  auto write = [&](const char* device) {
    count.lock();
    count.written(device, std::string("/run/heatloom/temp_") + device, 47500);
    count.unlock();
  };
  count.acted("0", false, "Device 0 has no reading yet: wrote 100000 to /run/heatloom/temp_0");
  EXPECT_EQ(next(),
            "STATUS=; 1 device with files; 0 of 2 expected devices reporting; failsafe: 1 device "
            "without readings (last: Device 0 has no reading yet: wrote 100000 to "
            "/run/heatloom/temp_0)");
  write("0");
  EXPECT_EQ(next(), "STATUS=; 1 device with files; 1 of 2 expected devices reporting");
  write("7");
  EXPECT_EQ(next(), "STATUS=; 2 devices with files; 1 of 2 expected devices reporting");
  count.adopted("1");
  EXPECT_EQ(next(), "STATUS=; 3 devices with files; 1 of 2 expected devices reporting");
  write("1");
  EXPECT_EQ(next(), "STATUS=; 3 devices with files; 2 of 2 expected devices reporting");
  write("1");
  EXPECT_EQ(next(), "(none)");
  count.acted("1", false, "Device 1 ...: emptied /run/heatloom/temp_1");
  EXPECT_EQ(next(),
            "STATUS=; 3 devices with files; 1 of 2 expected devices reporting; failsafe: 1 device "
            "without readings (last: Device 1 ...: emptied /run/heatloom/temp_1)");
}

}  // namespace
}  // namespace heatloom
