#pragma once
// The two queues shipped to the server: the activity log (status lines written by emit) and the
// activity-event queue (structured events), with what a failed shipment left for the next one and
// the turn that keeps shipments from overlapping. Thread-safe: each queue has its own lock, held
// only to append or to take everything out.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/cancel_token.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/utf8.h"
#include "team_wire/limits.h"
#include "team_wire/log_batch.h"

namespace velto {

inline constexpr std::size_t kLogLineBytes = 450;
inline constexpr std::size_t kLogMaxLines = 200;
// What an event keeps of its content: a reader need not read more for one.
inline constexpr std::size_t kEventContentBytes = team_wire::kEventContentMax;

// The entries of one shipment: activity events, then log lines, each oldest first.
struct ShipmentBatch {
    std::vector<Json> events;
    std::vector<std::string> lines;
    std::size_t size() const { return events.size() + lines.size(); }
};

class ActivityLog {
public:
    // Appends "<now> <state>: <line cut to 450 bytes>", keeping the last 200 such lines.
    void append_status_line(const std::string& state, const std::string& line) {
        std::string entry = std::to_string(now_epoch()) + " " + state + ": " + cut_bytes(line, kLogLineBytes);
        std::lock_guard lock(lines_mu_);
        lines_.push_back(std::move(entry));
        while (lines_.size() > kLogMaxLines) lines_.pop_front();
    }
    // Appends one line without trimming (the shipping failure line).
    void append_log_line(std::string line) {
        std::lock_guard lock(lines_mu_);
        lines_.push_back(std::move(line));
    }
    // Queues one activity event; summary, payload and content are cut to 1900, 4900 and 99000
    // bytes. A run's report also names the server's task, when it has its id.
    void push_event(const std::string& kind, const std::string& summary, const std::string& payload,
                    const std::string& content, std::optional<std::uint64_t> task_id = std::nullopt) {
        Json event = {{team_wire::log_batch::kKind, kind},
                      {team_wire::log_batch::kSummary, cut_bytes(summary, team_wire::kEventSummaryMax)},
                      {team_wire::log_batch::kPayload, cut_bytes(payload, team_wire::kEventPayloadMax)},
                      {team_wire::log_batch::kContent, cut_bytes(content, kEventContentBytes)}};
        if (task_id) event[team_wire::log_batch::kTaskId] = *task_id;
        std::lock_guard lock(events_mu_);
        events_.push_back(std::move(event));
    }

    // Takes every log line out, oldest first.
    std::vector<std::string> drain_log_lines() {
        std::lock_guard lock(lines_mu_);
        std::vector<std::string> out(std::make_move_iterator(lines_.begin()), std::make_move_iterator(lines_.end()));
        lines_.clear();
        return out;
    }
    // Takes every activity event out, in the order they were added.
    std::vector<Json> drain_events() {
        std::lock_guard lock(events_mu_);
        return std::exchange(events_, {});
    }

    // What a failed shipment left for the next one, in the order it was queued.
    ShipmentBatch take_held() {
        std::lock_guard lock(held_mu_);
        return std::exchange(held_, {});
    }
    // Keeps `batch` for the next shipment, ahead of what was held meanwhile; `bound` trims it.
    template <class Bound>
    void hold(ShipmentBatch batch, Bound&& bound) {
        std::lock_guard lock(held_mu_);
        for (auto& event : held_.events) batch.events.push_back(std::move(event));
        for (auto& line : held_.lines) batch.lines.push_back(std::move(line));
        bound(batch);
        held_ = std::move(batch);
    }
    std::size_t held_size() const {
        std::lock_guard lock(held_mu_);
        return held_.size();
    }

    // Takes the shipping turn, so that two shipments never overlap and arrive out of order;
    // false when `cancel` was cancelled first. A flag under a plain mutex rather than a timed
    // mutex, whose timed wait ThreadSanitizer cannot follow.
    bool take_shipping_turn(const CancelToken* cancel) {
        std::unique_lock lock(turn_mu_);
        while (shipping_) {
            if (cancel && cancel->cancelled()) return false;
            turn_freed_.wait_for(lock, std::chrono::milliseconds(50));
        }
        shipping_ = true;
        return true;
    }
    void give_shipping_turn() {
        {
            std::lock_guard lock(turn_mu_);
            shipping_ = false;
        }
        turn_freed_.notify_all();
    }

private:
    std::mutex lines_mu_;
    std::deque<std::string> lines_;
    std::mutex events_mu_;
    std::vector<Json> events_;
    mutable std::mutex held_mu_;
    ShipmentBatch held_;
    std::mutex turn_mu_;
    std::condition_variable turn_freed_;
    bool shipping_ = false;
};

}  // namespace velto
