#include "lib/mqtt/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace mqtt {
namespace {

using namespace std::chrono_literals;

const TimePoint t0 = TimePoint() + 1000h;

// Each row: the gaps between events (each after the wait the previous one
// got, so a gap is the time the next connection or attempt took) and the
// waits they get.
TEST(Backoff, Series) {
  struct Case {
    const char* name;
    Backoff policy;
    std::vector<milliseconds> gaps, waits;
  } cases[] = {
      {"isolated losses wait for nothing",
       Backoff::afterLoss(1s, 10min, 6s),
       {0s, 7s, 7s, 100s},
       {0s, 0s, 0s, 0s}},
      {"quick losses double up to the cap",
       Backoff::afterLoss(1s, 10min, 6s),
       {0s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s, 5s},
       {0s, 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
      {"the window counts from the end of the previous wait",
       Backoff::afterLoss(1s, 10min, 6s),
       {0s, 5s, 5s, 6s, 7s, 6s},  // within 6 s + 2 s; then later than 6 s + 4 s
       {0s, 1s, 2s, 4s, 0s, 1s}},
      {"failures start at the base and double",
       Backoff::afterFailure(1s, 10min, 60s),
       {0s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s, 30s},
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 600s, 600s}},
      {"a late failure starts again",
       Backoff::afterFailure(1s, 10min, 60s),
       {0s, 60s, 61s, 60s},  // 60 s after its 1 s: still in; 61 s after its 2 s: out
       {1s, 2s, 1s, 2s}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TimePoint t = t0;
    milliseconds last = 0s;
    std::vector<milliseconds> waits;
    for (milliseconds gap : c.gaps) {
      t += last + gap;
      last = c.policy.next(t);
      waits.push_back(last);
    }
    EXPECT_EQ(waits, c.waits);
  }
}

}  // namespace
}  // namespace mqtt
