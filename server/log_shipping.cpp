#include "server/log_shipping.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "common/utf8.h"
#include "events/activity_log.h"
#include "server/api.h"
#include "team_wire/event_kinds.h"
#include "team_wire/log_batch.h"
#include "team_wire/paths.h"

namespace velto {
namespace {

// What a failed shipment left for the next one, in the order it was queued. Never destroyed:
// a detached supervisor may still ship while the process ends.
struct Held {
    std::mutex mu;
    ShipmentBatch batch;
};
Held& held() {
    static Held* h = new Held;
    return *h;
}

// Taken for a whole shipment, so that two never overlap and arrive out of order. A flag under a
// plain mutex rather than a timed mutex, whose timed wait ThreadSanitizer cannot follow.
struct Shipping {
    std::mutex mu;
    std::condition_variable freed;
    bool busy = false;
};

Shipping& shipping() {
    static Shipping* s = new Shipping;
    return *s;
}

// Holds the shipping turn until it goes out of scope; `taken` is false when a cancel came first.
class ShippingTurn {
public:
    explicit ShippingTurn(const CancelToken* cancel) {
        auto& s = shipping();
        std::unique_lock lock(s.mu);
        while (s.busy) {
            if (cancel && cancel->cancelled()) return;
            s.freed.wait_for(lock, std::chrono::milliseconds(50));
        }
        s.busy = taken = true;
    }
    ~ShippingTurn() {
        if (!taken) return;
        auto& s = shipping();
        {
            std::lock_guard lock(s.mu);
            s.busy = false;
        }
        s.freed.notify_all();
    }
    ShippingTurn(const ShippingTurn&) = delete;
    ShippingTurn& operator=(const ShippingTurn&) = delete;
    bool taken = false;
};

bool is_run_event(const Json& event) {
    const std::string kind = text_or(event, team_wire::log_batch::kKind);
    return kind == team_wire::kTrace || kind == team_wire::kWorkDone || kind == team_wire::kWorkFailed ||
           kind == team_wire::kFile;
}

}  // namespace

std::size_t ShipmentBatch::size() const { return events.size() + lines.size(); }

void bound_held_batch(ShipmentBatch& batch, std::size_t bound) {
    if (batch.size() <= bound) return;
    const std::size_t lines_out = std::min(batch.lines.size(), batch.size() - bound);
    batch.lines.erase(batch.lines.begin(), batch.lines.begin() + static_cast<std::ptrdiff_t>(lines_out));
    std::size_t events_out = batch.size() > bound ? batch.size() - bound : 0;
    // Then the oldest events that are not a run's; a run's events all stay.
    std::erase_if(batch.events, [&](const Json& event) {
        if (events_out == 0 || is_run_event(event)) return false;
        --events_out;
        return true;
    });
}

void flush_log(const Config& config, const Timing& timing, const CancelToken* cancel) {
    // A shipment that waits for another still ends at once when cancelled.
    const ShippingTurn turn(cancel);
    if (!turn.taken) return;
    ShipmentBatch batch;
    {
        auto& h = held();
        std::lock_guard lock(h.mu);
        batch = std::exchange(h.batch, {});
    }
    for (auto& event : drain_events()) batch.events.push_back(std::move(event));
    for (auto& line : drain_log_lines()) batch.lines.push_back(std::move(line));
    if (batch.size() == 0) return;

    Json entries = Json::array();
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
    for (std::size_t i = 0; i < batch.events.size(); ++i) batch.events[i] = std::move(back[i]);
    {
        auto& h = held();
        std::lock_guard lock(h.mu);
        for (auto& event : h.batch.events) batch.events.push_back(std::move(event));
        for (auto& line : h.batch.lines) batch.lines.push_back(std::move(line));
        bound_held_batch(batch, kHeldShipmentBound);
        h.batch = std::move(batch);
    }
    if (!(cancel && cancel->cancelled())) append_log_line("log ship failed: " + cut_bytes(sent.error(), 120));
}

std::size_t held_shipment_size() {
    auto& h = held();
    std::lock_guard lock(h.mu);
    return h.batch.size();
}

void ship_logs_now(AppHandle& app, SharedState& state) {
    const Config copy = state.config->get();
    flush_log(copy, app.timing());
}

}  // namespace velto
