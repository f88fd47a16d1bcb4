#include "bridge/repeat_filter.h"

#include <gtest/gtest.h>

#include <string>

namespace heatloom {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using Time = RepeatFilter::Clock::time_point;

TEST(RepeatFilter, HoldsBackTheSameTextForTheQuietTime) {
  RepeatFilter filter(minutes(10));
  const Time t0{};
  const char* expired = "tls handshake with b:8883: ...: certificate has expired";
  EXPECT_TRUE(filter.admit(expired, t0));
  // An attempt every 10 s: 59 of them held back.
  for (int i = 1; i < 60; ++i) EXPECT_FALSE(filter.admit(expired, t0 + seconds(10 * i))) << i;
  // Counted from when it was last logged, not from the last attempt.
  EXPECT_TRUE(filter.admit(expired, t0 + minutes(10)));
  EXPECT_FALSE(filter.admit(expired, t0 + minutes(19) + seconds(59)));
  EXPECT_TRUE(filter.admit(expired, t0 + minutes(20)));
  filter.forget();
  EXPECT_TRUE(filter.admit(expired, t0 + minutes(20) + seconds(10)));
}

// Another text is news, and so is each of a few that alternate; neither
// resets the other's time.
TEST(RepeatFilter, TextsAreHeldBackEachOnItsOwn) {
  RepeatFilter filter(minutes(10));
  const Time t0{};
  EXPECT_TRUE(filter.admit("unknown CA", t0));
  EXPECT_TRUE(filter.admit("closed the connection", t0 + seconds(10)));
  EXPECT_FALSE(filter.admit("unknown CA", t0 + seconds(20)));
  EXPECT_FALSE(filter.admit("closed the connection", t0 + seconds(30)));
  EXPECT_TRUE(filter.admit("unknown CA", t0 + minutes(10)));
  EXPECT_FALSE(filter.admit("closed the connection", t0 + minutes(10)));
}

// Memory stays bounded: past the texts it remembers, the one logged longest
// ago is forgotten and counts as new again.
TEST(RepeatFilter, ForgetsTheOldestTextBeyondItsRoom) {
  RepeatFilter filter(minutes(10));
  const Time t0{};
  for (int i = 0; i < 8; ++i)
    EXPECT_TRUE(filter.admit("error " + std::to_string(i), t0 + seconds(i)));
  for (int i = 0; i < 8; ++i)
    EXPECT_FALSE(filter.admit("error " + std::to_string(i), t0 + seconds(10)));
  EXPECT_TRUE(filter.admit("error 8", t0 + seconds(20)));
  EXPECT_TRUE(filter.admit("error 0", t0 + seconds(21)));   // forgotten for error 8
  EXPECT_FALSE(filter.admit("error 7", t0 + seconds(22)));  // remembered
}

}  // namespace
}  // namespace heatloom
