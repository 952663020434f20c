#pragma once
// Returning the workspace to the last snapshot and removing what was added since. Runs on a
// command thread; takes only the config lock, for the copy.
#include "common/json.h"
#include "core/app_handle.h"
#include "core/shared_state.h"

namespace velto {

// The "force_reset" command: {"ok": true}, or {"error": text, "ok": false}.
Json force_reset(AppHandle& app, SharedState& state);

}  // namespace velto
