#pragma once
// The shell's two hooks around the window's life. Both run on the GTK main thread.
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// Once the shell is ready: starts the update check on the executor, and nothing else; the
// supervisor waits for the page to start it.
void run_setup_hook(AppHandle& app, SharedState& state);

// On the final exit: stops a running supervisor (its agent killed, what it has in flight
// cancelled), ends its sleep prevention and joins its thread. Does nothing when the supervisor
// is not running.
void run_exit_hook(SharedState& state);

}  // namespace velto
