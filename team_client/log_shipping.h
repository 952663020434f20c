#pragma once
// Shipping the activity log and the activity-event queue to the server in one "/log" request.
// Callable from any thread; the queues are locked only while they are emptied, never during the
// request. What a failed shipment leaves waits in the activity log itself.
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/timing.h"
#include "core/activity_log.h"
#include "core/app_handle.h"
#include "core/shared_state.h"
#include "state/config.h"

namespace velto {

// At most this many entries wait for the next shipment after failed ones.
inline constexpr std::size_t kHeldShipmentBound = 2000;

// Trims a held batch to `bound` entries: the oldest log lines go first, then the oldest events
// that are not a run's ("trace", "work-done", "work-failed", "file"); a run's events always stay.
void bound_held_batch(ShipmentBatch& batch, std::size_t bound);

// Empties both queues into one POST "/log" (events first, then log lines, oldest first), after
// what a failed shipment left; sends nothing when there is nothing. A failed shipment is kept, in
// its order and within kHeldShipmentBound, for the next one, and leaves one line in the log,
// "log ship failed: " and the error cut to 120 bytes. A shipment that succeeded is never sent again.
// Shipments never overlap, so they reach the server in their order. A cancelled `cancel` (a stop)
// ends the request at once; its entries wait for the next shipment, without a failure line.
void flush_log(ActivityLog& log, const Config& config, const Timing& timing, const CancelToken* cancel = nullptr);

// flush_log of the app's activity with a copy of the shared config, for the last shipment before a
// restart; `cancel` as for flush_log.
void ship_logs_now(AppHandle& app, SharedState& state, const CancelToken* cancel = nullptr);

}  // namespace velto
