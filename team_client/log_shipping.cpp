/*
 * Moves log entries out of the activity log, posts them, and puts them back if the post fails.
 * flush_log first takes the log's shipping turn, then gathers the held batch and both queues into
 * one ShipmentBatch, so during the request the entries live only in this call. Success lets the
 * batch go; failure rebuilds it and returns it through hold, with bound_held_batch as the trimming
 * rule. ShippingTurn gives the turn back on every way out.
 */
#include "team_client/log_shipping.h"

#include <algorithm>

#include "common/utf8.h"
#include "team_client/api.h"
#include "team_wire/event_kinds.h"
#include "team_wire/log_batch.h"
#include "team_wire/paths.h"

namespace velto {
namespace {

// Holds the log's shipping turn until it goes out of scope; `taken` is false when a cancel came first.
class ShippingTurn {
public:
    ShippingTurn(ActivityLog& log, const CancelToken* cancel) : log_(log), taken_(log.take_shipping_turn(cancel)) {}
    ~ShippingTurn() {
        if (taken_) log_.give_shipping_turn();
    }
    ShippingTurn(const ShippingTurn&) = delete;
    ShippingTurn& operator=(const ShippingTurn&) = delete;
    bool taken() const { return taken_; }

private:
    ActivityLog& log_;
    const bool taken_;
};

bool is_run_event(const Json& event) {
    const std::string kind = text_or(event, team_wire::log_batch::kKind);
    return kind == team_wire::kTrace || kind == team_wire::kWorkDone || kind == team_wire::kWorkFailed ||
           kind == team_wire::kFile;
}

}  // namespace

void bound_held_batch(ShipmentBatch& batch, std::size_t bound) {
    if (batch.size() <= bound) return;
    // With a bound of 5, 1 line and 7 events, the line goes first and then 2 events. If only one
    // of those events is not a run's, 6 entries remain, so the bound can be exceeded.
    const std::size_t lines_out = std::min(batch.lines.size(), batch.size() - bound);
    batch.lines.erase(batch.lines.begin(), batch.lines.begin() + static_cast<std::ptrdiff_t>(lines_out));
    // The size is taken again after the lines went; the comparison keeps the unsigned subtraction
    // from wrapping.
    std::size_t events_out = batch.size() > bound ? batch.size() - bound : 0;
    // Then the oldest events that are not a run's; a run's events all stay.
    std::erase_if(batch.events, [&](const Json& event) {
        if (events_out == 0 || is_run_event(event)) return false;
        --events_out;
        return true;
    });
}

void flush_log(ActivityLog& log, const Config& config, const Timing& timing, const CancelToken* cancel) {
    // A shipment that waits for another still ends at once when cancelled.
    const ShippingTurn turn(log, cancel);
    // Nothing has been drained yet, so the entries stay queued.
    if (!turn.taken()) return;
    ShipmentBatch batch = log.take_held();
    for (auto& event : log.drain_events()) batch.events.push_back(std::move(event));
    for (auto& line : log.drain_log_lines()) batch.lines.push_back(std::move(line));
    if (batch.size() == 0) return;

    Json entries = Json::array();
    // Events are moved into the body while lines are copied, so after a failure only the events
    // need restoring.
    for (auto& event : batch.events) entries.push_back(std::move(event));
    for (const auto& line : batch.lines)
        entries.push_back(
            Json{{team_wire::log_batch::kKind, team_wire::kLogEvent}, {team_wire::log_batch::kSummary, line}});
    Json body{{team_wire::log_batch::kMachine, config.machine}, {team_wire::log_batch::kEvents, std::move(entries)}};

    Api api(config);
    auto sent = api.post(team_wire::kLogPath, body, timing.log_limit, cancel);
    if (sent) return;

    // Kept for the next shipment, ahead of whatever was queued meanwhile.
    Json& back = body[team_wire::log_batch::kEvents];
    // The events were pushed before the lines, so event i is still entry i of the array.
    for (std::size_t i = 0; i < batch.events.size(); ++i) batch.events[i] = std::move(back[i]);
    log.hold(std::move(batch), [](ShipmentBatch& held) { bound_held_batch(held, kHeldShipmentBound); });
    // Written after the queues were drained, so this line is not part of the batch just held.
    if (!(cancel && cancel->cancelled())) log.append_log_line("log ship failed: " + cut_bytes(sent.error(), 120));
}

void ship_logs_now(AppHandle& app, SharedState& state, const CancelToken* cancel) {
    const Config copy = state.config->get();
    flush_log(app.activity().log, copy, app.timing(), cancel);
}

}  // namespace velto
