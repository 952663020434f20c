#pragma once
// The kinds of the activity events the app ships in a "/log" batch, as the server reads them.
namespace velto::team_wire {

// A run's report: it names the server's task when the app has its id, and finishes that task.
inline constexpr const char* kWorkDone = "work-done";
inline constexpr const char* kWorkFailed = "work-failed";
// A run's trace (the agent's words) and a file the run wrote.
inline constexpr const char* kTrace = "trace";
inline constexpr const char* kFile = "file";
// The user wrote in the chat.
inline constexpr const char* kFounderSpoke = "founder-spoke";
// A plain line about the workspace (a reset, its undo).
inline constexpr const char* kLogEvent = "log";

}  // namespace velto::team_wire
