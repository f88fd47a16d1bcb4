#include "tests/service/broker.h"

#include <regex>

#include "tests/support/mosquitto.h"

namespace servicetest {

namespace {

// Reads what happened from mosquitto's log ("log_type all").
class MosquittoBroker : public Broker {
 public:
  explicit MosquittoBroker(const Options& options)
      : mosquitto_(testsupport::Mosquitto::Options{options.users, options.port}) {}

  int port() const override { return mosquitto_.port(); }
  void start() override { mosquitto_.start(); }
  void stop() override { mosquitto_.stop(); }

  bool waitAccepted(size_t count, milliseconds limit) override {
    return mosquitto_.waitForLog(" as heatloom-", count, limit);
  }
  bool waitRefused(size_t count, milliseconds limit) override {
    return mosquitto_.waitForLog(" disconnected, not authorised.", count, limit);
  }
  bool waitCleanDisconnect(milliseconds limit) override {
    if (!mosquitto_.waitForLog("Received DISCONNECT from heatloom-", limit) ||
        !mosquitto_.waitForLog(" disconnected.\n", limit)) {
      return false;
    }
    std::string log = mosquitto_.log();
    static const std::regex clean(R"(Client heatloom-[0-9a-f]{6} disconnected\.)");
    static const std::regex unclean(
        R"((Client heatloom-\S+ (closed its connection|has exceeded timeout))|Socket error on client heatloom-)");
    return std::regex_search(log, clean) && !std::regex_search(log, unclean);
  }
  std::string lastUsername() const override {
    static const std::regex connected(R"( as heatloom-[0-9a-f]{6} \(p\d, c\d, k\d+(, u'([^']*)')?\))");
    std::string log = mosquitto_.log(), user;
    for (std::sregex_iterator it(log.begin(), log.end(), connected), end; it != end; ++it) {
      user = (*it)[2];
    }
    return user;
  }
  std::string log() const override { return mosquitto_.log(); }

 private:
  testsupport::Mosquitto mosquitto_;
};

}  // namespace

std::unique_ptr<Broker> startBroker(Broker::Options options) {
  return std::make_unique<MosquittoBroker>(options);
}

}  // namespace servicetest
