#pragma once
// The body of a "/log" request as the app writes it and the server reads it: the machine's name and
// its activity events, oldest first (see event_kinds.h and limits.h). Also the body of
// "/link/start", which names the machine alone.
namespace velto::team_wire::log_batch {

inline constexpr const char* kMachine = "machine";
inline constexpr const char* kEvents = "events";
// One event's members: its kind, a summary, a payload and a content, and for a run's report the
// server's task it was.
inline constexpr const char* kKind = "kind";
inline constexpr const char* kSummary = "summary";
inline constexpr const char* kPayload = "payload";
inline constexpr const char* kContent = "content";
inline constexpr const char* kTaskId = "task_id";

}  // namespace velto::team_wire::log_batch
