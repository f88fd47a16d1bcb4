/*
 * Matches topics against filters one "/"-separated level at a time and keeps the handlers in a
 * vector. add() finds an entry by its exact filter text, while match() runs topicMatches() over
 * the whole table, so one topic can collect several handlers.
 */
#include "lib/mqtt/router.h"

#include <algorithm>

namespace mqtt {

namespace {
size_t levelEnd(std::string_view s, size_t from) { return std::min(s.find('/', from), s.size()); }
}  // namespace

bool topicMatches(std::string_view filter, std::string_view topic) {
  if (filter == topic) return true;
  // A position past the end means that side has no level left.
  size_t f = 0, t = 0;
  // With <= the empty level after a trailing slash still counts: in "a/" it is read at f = 2, the
  // filter's size.
  while (f <= filter.size()) {
    size_t fe = levelEnd(filter, f);
    auto level = filter.substr(f, fe - f);
    // Tested before the topic's end is, so that "a/#" matches "a": at "#", t is already 2 and past
    // the end.
    if (level == "#") return true;
    if (t > topic.size()) return false;
    size_t te = levelEnd(topic, t);
    if (level != "+" && level != topic.substr(t, te - t)) return false;
    f = fe + 1;
    t = te + 1;
  }
  return t > topic.size();
}

bool multiLevelWildcardLast(std::string_view filter) {
  for (size_t f = 0;;) {
    size_t fe = levelEnd(filter, f);
    // The last level returns before it is compared, so a final "#" passes.
    if (fe == filter.size()) return true;
    if (filter.substr(f, fe - f) == "#") return false;
    f = fe + 1;
  }
}

void Router::add(std::string filter, MessageHandler handler) {
  auto ptr = std::make_shared<const MessageHandler>(std::move(handler));
  for (auto& r : routes_) {
    if (r.filter == filter) {
      r.handler = std::move(ptr);
      return;
    }
  }
  routes_.push_back({std::move(filter), std::move(ptr)});
}

void Router::match(std::string_view topic, std::vector<HandlerPtr>& out) const {
  for (const auto& r : routes_)
    if (topicMatches(r.filter, topic)) out.push_back(r.handler);
}

size_t Router::size() const { return routes_.size(); }

}  // namespace mqtt
