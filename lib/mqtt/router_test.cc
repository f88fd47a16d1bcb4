/*
 * Checks the matching rules as tables of filter, topic and expected result, then the route table
 * through a Router whose handlers write their names into one string. That string shows both which
 * handlers were reached and in what order.
 */
#include "lib/mqtt/router.h"

#include <gtest/gtest.h>

namespace mqtt {
namespace {

TEST(Router, TopicMatching) {
  struct Case {
    const char *filter, *topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},
      {"a/b", "a/c", false},
      {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},
      {"a/+", "a/b", true},
      {"a/+", "a/", true},  // an empty level is a level
      {"a/+", "a", false},
      {"a/+", "a/b/c", false},
      {"+/+", "a/b", true},
      {"+", "", true},
      {"a/#", "a", true},  // "#" matches the parent level too
      {"a/#", "a/b/c", true},
      {"#", "a/b", true},
      {"#", "/", true},
      {"a/#", "b/c", false},
      {"homeassistant/sensor/cardvane/#", "homeassistant/sensor/cardvane", true},
      {"homeassistant/sensor/cardvane/#", "homeassistant/sensor/cardvane/0_temperature/state",
       true},
      {"homeassistant/sensor/cardvane/0_temperature/state",
       "homeassistant/sensor/cardvane/1_temperature/state", false},
      {"a/b+", "a/bx", false},  // inside a level they are plain characters
      {"a/b+", "a/b+", true},
      {"a/+_temperature/state", "a/0_temperature/state", false},
      {"a/+_temperature/state", "a/+_temperature/state", true},
      {"a#", "a/b", false},
      {"a#", "a#", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(topicMatches(c.filter, c.topic), c.match) << c.filter << " vs " << c.topic;
}

// "a#/x" passes because its first level is "a#", not exactly "#", and "" passes as a single, empty
// last level.
TEST(Router, MultiLevelWildcardMustBeLast) {
  struct Case {
    const char* filter;
    bool ok;
  } cases[] = {{"#", true},    {"a/#", true},  {"#/x", false}, {"a/#/b", false},
               {"a#/x", true}, {"a/b#", true}, {"+/+", true},  {"", true}};
  for (const auto& c : cases) EXPECT_EQ(multiLevelWildcardLast(c.filter), c.ok) << c.filter;
}

TEST(Router, OrderedEntriesReplacedByExactText) {
  Router r;
  std::string calls;
  // The name is captured by value because the parameter is gone once the factory returns; calls is
  // shared by reference and outlives the handlers.
  auto handler = [&](std::string name) {
    return [&calls, name](const Message&) { calls += name; };
  };
  r.add("a/#", handler("1"));
  r.add("a/+", handler("2"));
  r.add("a/#", handler("3"));   // same text: replaces, keeps its place
  r.add("a/+/", handler("4"));  // differs by one character: a new entry
  r.add("b", handler("5"));
  EXPECT_EQ(r.size(), 4u);
  std::vector<HandlerPtr> out;
  // "a/+/" stays out: its third, empty level finds no level left in "a/x".
  r.match("a/x", out);
  ASSERT_EQ(out.size(), 2u);
  for (auto& h : out) (*h)(Message{});
  // Handler 3 took over the first place from handler 1, so it runs before 2; appending it instead
  // would give "23".
  EXPECT_EQ(calls, "32");
}

}  // namespace
}  // namespace mqtt
