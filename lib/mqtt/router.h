// Messages, handlers and the route table: which handlers a topic reaches.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/mqtt/codec.h"

namespace mqtt {

/// A received PUBLISH, as the decoder read it. The views are valid only
/// during the handler call. An oversized one (over
/// ClientOptions::maxPacketSize) was read past without being held: its
/// `payload` is empty and `payloadSize` says how large it was; it is
/// acknowledged all the same, so that the broker does not send it again.
using Message = Publish;

/// Runs on the connection's loop thread, one call at a time. Whatever it
/// throws loses the connection, with the error the exception's what(),
/// "out of memory" or "unknown exception".
using MessageHandler = std::function<void(const Message&)>;
using HandlerPtr = std::shared_ptr<const MessageHandler>;

/// True when `topic` equals `filter`, or matches it level by level: "+" as a
/// whole level matches any one level, "#" as a whole level matches all the
/// remaining levels, none included. Inside a level both are plain characters.
bool topicMatches(std::string_view filter, std::string_view topic);

/// True unless a level other than the last is exactly "#".
bool multiLevelWildcardLast(std::string_view filter);

/// Ordered entries keyed by the exact filter text. Entries are never removed.
/// The client's loop alone uses it, so it has no lock; a handler that
/// replaces its own entry while it runs is kept alive by the caller's copy
/// of its pointer.
class Router {
 public:
  /// Adds an entry at the end, or replaces the handler of the same text.
  void add(std::string filter, MessageHandler handler);
  /// Appends the handlers of all matching entries to `out`, in table order.
  void match(std::string_view topic, std::vector<HandlerPtr>& out) const;
  size_t size() const;

 private:
  struct Route {
    std::string filter;
    HandlerPtr handler;
  };
  std::vector<Route> routes_;
};

}  // namespace mqtt
