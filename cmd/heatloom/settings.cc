#include "cmd/heatloom/settings.h"

namespace heatloom {

Settings settings;

}  // namespace heatloom
