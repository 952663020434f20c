#pragma once
// The shell's two hooks around the window's life. Both run on the GTK main thread.
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// Once the shell is ready: starts the update check as a detached task, and nothing else; the
// supervisor waits for the page to start it.
void run_setup_hook(AppHandle& app);

// On the final exit: tells a running supervisor to stop and ends its sleep prevention, without
// waiting for the supervisor's thread. Does nothing when the supervisor is not running.
void run_exit_hook(SharedState& state);

}  // namespace velto
