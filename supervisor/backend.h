#pragma once
// Starting, stopping and reporting the work supervisor, and switching its mode. Thread-safe:
// the `backend` lock serialises starts and stops; stop joins the loop while holding it, which is
// safe because the loop never takes that lock.
#include <string>

#include "common/result.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// Starts the supervisor in the saved mode; fails with ErrorKind::AlreadyRunning while it runs.
Status spawn_backend(AppHandle& app, SharedState& state);
void stop_backend(AppHandle& app, SharedState& state);
// Whether the supervisor runs, and the task a run works on now (empty when none).
struct BackendState {
    bool running = false;
    std::string task;
};
BackendState backend_status(AppHandle& app, SharedState& state);
// Saves the mode and starts the supervisor; one already running stays, and the mode is on.
Status set_mode(AppHandle& app, SharedState& state, const std::string& mode);

}  // namespace velto
