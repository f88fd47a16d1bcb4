// The client's threads: its loop, for its whole life, and a short helper
// while a name is resolved; nothing else. This binary counts every thread
// that the process starts (and can refuse them) by standing in for
// pthread_create, which hands the thread to the sanitizers' own
// pthread_create when they have one.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>

#include "lib/mqtt/client.h"
#include "tests/support/client_setup.h"
#include "tests/support/fake_broker.h"
#include "tests/support/recorder.h"

namespace {

std::atomic<int> threadsStarted{0};
std::atomic<bool> refuseThreads{false};

}  // namespace

extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*),
                                            void*) __attribute__((weak));

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                              void* arg) {
  if (refuseThreads.load()) return EAGAIN;
  ++threadsStarted;
  if (__interceptor_pthread_create) return __interceptor_pthread_create(thread, attr, start, arg);
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  return real(thread, attr, start, arg);
}

namespace mqtt {
namespace {

using namespace std::chrono_literals;
using testsupport::connectThrough;
using testsupport::FakeBroker;
using testsupport::fastOptions;
using testsupport::Recorder;

// No thread can be had while one is alive: a lost connection is logged and
// made again by the loop alone, through failed attempts while the broker is
// away, twenty times over.
TEST(ClientThreads, LossesAndReconnectionsNeedNoThread) {
  FakeBroker broker;
  Recorder events;
  auto o = fastOptions(broker, events);
  o.quickLossWindow = 0ms;  // every loss on its own: reconnected at once
  o.reconnectBase = 20ms;
  Client client(std::move(o));
  auto peer = connectThrough(broker, client);
  ASSERT_TRUE(events.waitFor("connected", 2s));
  refuseThreads = true;
  const int started = threadsStarted;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    if (round % 5 == 0) {
      // The broker away for a few attempts.
      broker.closeListener();
      peer->close();
      ASSERT_TRUE(events.waitCount(2 * round, 2s));
      std::this_thread::sleep_for(100ms);
      broker.reopen();
    } else {
      peer->close();
    }
    peer = broker.accept();
    ASSERT_TRUE(peer && peer->handshake(0));
    ASSERT_TRUE(events.waitCount(2 * round + 1, 2s));
  }
  refuseThreads = false;
  EXPECT_EQ(threadsStarted, started);
  auto all = events.all();
  EXPECT_EQ(std::count(all.begin(), all.end(), "lost: EOF"), 20);
  EXPECT_EQ(std::count(all.begin(), all.end(), "connected"), 21);
  client.disconnect(250ms);
}

// A name takes a helper thread to resolve. Without one the attempt fails
// for want of resources and is made again; with one, it connects.
TEST(ClientThreads, ANameIsResolvedBesideTheLoop) {
  FakeBroker broker;
  Recorder events, failures;
  auto o = fastOptions("tcp://localhost:" + std::to_string(broker.port()), "threads", events);
  o.onAttemptFailed = [&](const AttemptFailure& f) {
    failures.add(std::string(describe(f.end.reason)) + ": " + f.end.text);
  };
  Client client(std::move(o));
  refuseThreads = true;
  auto token = client.connect();
  ASSERT_TRUE(failures.waitCount(2, 2s));
  EXPECT_EQ(failures.all()[0],
            "out of resources: dial tcp: lookup localhost: Resource temporarily unavailable");
  const int started = threadsStarted;
  refuseThreads = false;
  auto peer = broker.accept();
  ASSERT_TRUE(peer && peer->handshake(0));
  ASSERT_TRUE(token->waitFor(2s));
  EXPECT_EQ(token->error(), "");
  EXPECT_GE(threadsStarted, started + 1);  // the lookup's helper
  client.disconnect(250ms);
}

}  // namespace
}  // namespace mqtt
