#pragma once
// The update check that runs at start and at every mode switch.
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "update/updater.h"

namespace velto {

// Runs on the app's executor with the build's feed and key; silent when either is not set. Ships
// the activity log with `state`'s config before restarting. A cancelled `stop` (the app ends)
// ends the feed read or the download at once.
void update_at_startup(AppHandle& app, SharedState& state, const CancelToken& stop);

// One check with the given settings: reports "latest version (v…)", or installs a newer version,
// ships the activity log through `state`'s config, waits the restart pause and restarts; a failed
// install reports "update failed: …". A feed that cannot be read ends silently.
void run_update_check(AppHandle& app, SharedState& state, const UpdaterSettings& settings);

}  // namespace velto
