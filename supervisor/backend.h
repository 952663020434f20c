#pragma once
// Starting, stopping and reporting the work supervisor, and switching its mode. Thread-safe:
// the `backend` lock serialises starts and stops; stop joins the loop while holding it, which is
// safe because the loop never takes that lock.
#include "common/json.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

Json spawn_backend(AppHandle& app, SharedState& state);
void stop_backend(AppHandle& app, SharedState& state);
Json backend_status(AppHandle& app, SharedState& state);
Json set_mode(AppHandle& app, SharedState& state, const std::string& mode);

}  // namespace velto
