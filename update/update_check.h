#pragma once
// The update check that runs at start and at every mode switch.
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "update/updater.h"

namespace velto {

// Runs on the app's asynchronous runner with the build's feed and key; silent when either is
// not set. Ships the activity log with the registered shared state's config before restarting.
void update_at_startup(AppHandle& app);

// The shared state whose config the last log shipment before an update restart uses. The entry
// point registers it once at start; without it the config file's settings are used. Thread-safe.
void register_update_state(SharedState& state);

// One check with the given settings: reports "latest version (v…)", or installs a newer version,
// ships the activity log through `state`'s config, waits the restart pause and restarts; a failed
// install reports "update failed: …". A feed that cannot be read ends silently.
void run_update_check(AppHandle& app, SharedState& state, const UpdaterSettings& settings);

}  // namespace velto
