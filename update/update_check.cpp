#include "update/update_check.h"

namespace velto {

// No update feed is wired in yet: the check ends silently, as it does for a build without a feed.
void update_at_startup(AppHandle&) {}

}  // namespace velto
