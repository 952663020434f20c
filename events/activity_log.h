#pragma once
// The two process-wide queues shipped to the server: the activity log (status lines written by
// emit) and the activity-event queue (structured events). Thread-safe: each has its own lock,
// held only to append or to take everything out.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "team_wire/limits.h"

namespace velto {

inline constexpr std::size_t kLogLineBytes = 450;
inline constexpr std::size_t kLogMaxLines = 200;
// What an event keeps of its content: a reader need not read more for one.
inline constexpr std::size_t kEventContentBytes = team_wire::kEventContentMax;

// Appends "<now> <state>: <line cut to 450 bytes>", keeping the last 200 such lines.
void append_status_line(const std::string& state, const std::string& line);
// Appends one line without trimming (the shipping failure line).
void append_log_line(std::string line);
// Queues one activity event; summary, payload and content are cut to 1900, 4900 and 99000 bytes. A
// run's report also names the server's task, when it has its id.
void push_event(const std::string& kind, const std::string& summary, const std::string& payload,
                const std::string& content, std::optional<std::uint64_t> task_id = std::nullopt);

// Takes every log line out, oldest first.
std::vector<std::string> drain_log_lines();
// Takes every activity event out, in the order they were added.
std::vector<Json> drain_events();

}  // namespace velto
