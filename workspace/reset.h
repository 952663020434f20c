#pragma once
// The "force_reset" command: return the workspace to the last snapshot and remove what was added
// since. Runs on a command thread; takes only the config lock, for the copy.
#include "app/dispatcher.h"

namespace velto {

void register_workspace_commands(Dispatcher& dispatcher);

}  // namespace velto
