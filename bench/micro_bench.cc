// Micro-benchmarks of the pieces of the message path, one reading at a time:
// the stream decoder, the JSON number reader, the topic match, the handler
// (log and files on tmpfs) and the log line. Run by hand:
//   build-perf/bench/heatloom_micro_bench
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mqtt/codec.h"
#include "lib/mqtt/router.h"

namespace {

std::string topicOf(int device) {
  return "homeassistant/sensor/cardvane/gpu" + std::to_string(device) + "_temperature/state";
}

// What the broker sends under load: QoS 1 readings of 8 devices back to back.
std::string publishStream(int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) {
    mqtt::Publish p;
    std::string topic = topicOf(i % 8);
    std::string payload = std::to_string(30 + i % 60) + ".5";
    p.topic = topic;
    p.payload = payload;
    p.qos = 1;
    p.packetId = static_cast<uint16_t>(i % 65535 + 1);
    mqtt::encode(p, bytes);
  }
  return bytes;
}

// The reader thread's part: bytes in as one read, packets out in place.
void BM_DecodeStream(benchmark::State& state) {
  const int count = 1000;
  const std::string bytes = publishStream(count);
  mqtt::Decoder decoder;
  mqtt::Packet packet;
  for (auto _ : state) {
    auto room = decoder.prepare(bytes.size());
    std::copy(bytes.begin(), bytes.end(), room.begin());
    decoder.commit(bytes.size());
    while (decoder.next(packet) == mqtt::DecodeStatus::kPacket) benchmark::DoNotOptimize(packet);
  }
  state.SetItemsProcessed(state.iterations() * count);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}
BENCHMARK(BM_DecodeStream);

void BM_JsonNumber(benchmark::State& state) {
  const std::vector<std::string> payloads = {"47.5", "-12.3", "30.125", "4.75e1", "0", "89.9 "};
  size_t i = 0;
  for (auto _ : state) {
    double value = 0;
    json::Error error;
    benchmark::DoNotOptimize(json::parseNumber(payloads[i], &value, &error));
    benchmark::DoNotOptimize(value);
    if (++i == payloads.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonNumber);

void BM_TopicMatch(benchmark::State& state) {
  const std::string topic = topicOf(3);
  for (auto _ : state)
    benchmark::DoNotOptimize(mqtt::topicMatches("homeassistant/sensor/cardvane/#", topic));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TopicMatch);

// The log and the files in a scratch folder on tmpfs, as in a service whose
// standard error goes to a file.
class Sink {
 public:
  Sink() {
    char pattern[] = "/dev/shm/heatloom-micro-XXXXXX";
    dir_ = ::mkdtemp(pattern) ? pattern : "/tmp";
    log_ = ::open((dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    previous_ = logging::setLogFd(log_);
  }
  const heatloom::TemperatureBridge& bridge() const { return bridge_; }
  ~Sink() {
    logging::setLogFd(previous_);
    ::close(log_);
    std::error_code ec;
    if (dir_ != "/tmp") std::filesystem::remove_all(dir_, ec);
  }

 private:
  std::string dir_;
  int log_, previous_;
  heatloom::TemperatureBridge bridge_{dir_};
};

// An accepted reading: two log lines and the file rewritten.
void BM_HandlerAccepted(benchmark::State& state) {
  Sink sink;
  std::vector<std::string> topics;
  for (int k = 0; k < 8; ++k) topics.push_back(topicOf(k));
  size_t i = 0;
  for (auto _ : state) {
    sink.bridge().onTemperatureMessage(topics[i], "47.5");
    i = (i + 1) & 7;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerAccepted);

// The topics the wildcard brings that are no temperature state: ignored.
void BM_HandlerIgnored(benchmark::State& state) {
  Sink sink;
  for (auto _ : state)
    sink.bridge().onTemperatureMessage("homeassistant/sensor/cardvane/gpu0_power/state", "210.5");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandlerIgnored);

void BM_LogLine(benchmark::State& state) {
  Sink sink;
  for (auto _ : state)
    logging::logLine(
        "Updated /dev/shm/sensors/temp_gpu0: 47500 (47.5\xc2\xb0"
        "C)");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogLine);

void BM_LogFormatted(benchmark::State& state) {
  Sink sink;
  for (auto _ : state)
    logging::logf(
        "Received temperature for device %s: %.1f\xc2\xb0"
        "C",
        "gpu0", 47.5);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFormatted);

}  // namespace

BENCHMARK_MAIN();
