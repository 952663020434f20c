#pragma once
// Shipping the activity log and the activity-event queue to the server in one "/log" request.
// Callable from any thread; the queues are locked only while they are emptied, never during the
// request.
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "common/timing.h"
#include "state/config.h"

namespace velto {

// Empties both queues into one POST "/log" (events first, then log lines, oldest first); sends
// nothing when both are empty. A failed shipment is dropped and leaves one line in the log,
// "log ship failed: " and the error cut to 120 bytes.
void flush_log(const Config& config, const Timing& timing);

// flush_log with a copy of the shared config, for the last shipment before a restart.
void ship_logs_now(AppHandle& app, SharedState& state);

}  // namespace velto
