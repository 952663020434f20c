/*
 * Buffers log lines and structured events in memory until a drain takes them. Writers from any
 * thread append to one of two process-wide buffers, and each drain empties its buffer under that
 * buffer's lock, so an entry is handed out once. A caller that drains and then fails to deliver
 * must keep the entries itself.
 */
#include "events/activity_log.h"

#include <deque>
#include <mutex>

#include "common/clock.h"
#include "common/utf8.h"
#include "team_wire/limits.h"
#include "team_wire/log_batch.h"

namespace velto {
namespace {

struct LogBuf {
    std::mutex mu;
    std::deque<std::string> lines;
};
struct EventsBuf {
    std::mutex mu;
    std::vector<Json> events;
};

// Never destroyed: threads that outlive main (a detached supervisor at exit) may still log.
LogBuf& log_buf() {
    static LogBuf* buf = new LogBuf;
    return *buf;
}
EventsBuf& events_buf() {
    static EventsBuf* buf = new EventsBuf;
    return *buf;
}

}  // namespace

void append_status_line(const std::string& state, const std::string& line) {
    // Only the line is cut; the time and state come on top of the 450 bytes.
    std::string entry = std::to_string(now_epoch()) + " " + state + ": " + cut_bytes(line, kLogLineBytes);
    auto& buf = log_buf();
    std::lock_guard lock(buf.mu);
    buf.lines.push_back(std::move(entry));
    while (buf.lines.size() > kLogMaxLines) buf.lines.pop_front();
}

// The limit is applied by the next status line, which drops the oldest entries of either sort: 205
// waiting lines plus one status line leave 200.
void append_log_line(std::string line) {
    auto& buf = log_buf();
    std::lock_guard lock(buf.mu);
    buf.lines.push_back(std::move(line));
}

void push_event(const std::string& kind, const std::string& summary, const std::string& payload,
                const std::string& content, std::optional<std::uint64_t> task_id) {
    Json event = {{team_wire::log_batch::kKind, kind},
                  {team_wire::log_batch::kSummary, cut_bytes(summary, team_wire::kEventSummaryMax)},
                  {team_wire::log_batch::kPayload, cut_bytes(payload, team_wire::kEventPayloadMax)},
                  {team_wire::log_batch::kContent, cut_bytes(content, kEventContentBytes)}};
    // Without an id the key is absent rather than null.
    if (task_id) event[team_wire::log_batch::kTaskId] = *task_id;
    auto& buf = events_buf();
    std::lock_guard lock(buf.mu);
    buf.events.push_back(std::move(event));
}

std::vector<std::string> drain_log_lines() {
    auto& buf = log_buf();
    std::lock_guard lock(buf.mu);
    std::vector<std::string> out(std::make_move_iterator(buf.lines.begin()), std::make_move_iterator(buf.lines.end()));
    // Moving the strings out leaves their emptied shells in the deque, so it must still be
    // cleared.
    buf.lines.clear();
    return out;
}

std::vector<Json> drain_events() {
    auto& buf = events_buf();
    std::lock_guard lock(buf.mu);
    return std::exchange(buf.events, {});
}

}  // namespace velto
