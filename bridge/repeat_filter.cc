/*
 * Searches a small fixed table to decide whether a text is admitted or held back.
 */
#include "bridge/repeat_filter.h"

namespace heatloom {

bool RepeatFilter::admit(std::string_view text, Clock::time_point now) {
  Entry* slot = nullptr;
  for (Entry& e : entries_) {
    if (e.used && e.text == text) {
      // Leaves e.at alone, so repeats do not prolong the wait; at exactly quiet_ the text passes.
      if (now - e.at < quiet_) return false;
      slot = &e;
      break;
    }
  }
  if (slot == nullptr) {
    // A free entry, else the one admitted longest ago.
    slot = &entries_[0];
    for (Entry& e : entries_) {
      if (!e.used) {
        slot = &e;
        break;
      }
      if (e.at < slot->at) slot = &e;
    }
    slot->text = text;
    slot->used = true;
  }
  slot->at = now;
  return true;
}

}  // namespace heatloom
