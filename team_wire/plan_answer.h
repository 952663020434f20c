#pragma once
// The team server's answer to a plan request (and to a poll of a held one), as the server writes it
// and the app reads it: its members and the values they take.
namespace velto::team_wire::plan_answer {

// What to do next, in "type": nothing, run a task, or first send the files it names.
inline constexpr const char* kType = "type";
inline constexpr const char* kIdle = "idle";
inline constexpr const char* kPrompt = "prompt";
inline constexpr const char* kNeedFiles = "need_files";
// A task handed out: its channel, title and prompt, and its id the app sends back with its report.
inline constexpr const char* kChannel = "channel";
inline constexpr const char* kTitle = "title";
inline constexpr const char* kPromptText = "prompt";
inline constexpr const char* kTaskId = "task_id";
// The files a "need_files" answer asks for.
inline constexpr const char* kPaths = "paths";
// The account's brand, once the machine is linked and the brand named.
inline constexpr const char* kBrand = "brand";
// true while the server's team has paused the machine.
inline constexpr const char* kPaused = "paused";
// A step the user must take first: link the machine to an account, or name the brand.
inline constexpr const char* kNeeds = "needs";
inline constexpr const char* kNeedsLink = "link";
inline constexpr const char* kNeedsBrand = "brand";
// A held request: its id to poll, and the poll's answer while the wait goes on.
inline constexpr const char* kPlanId = "plan_id";
inline constexpr const char* kStatus = "status";
inline constexpr const char* kPending = "pending";
// With a plan id: the longest the server holds one poll open (whole seconds) until it has something
// to say. A client that sends it back with the poll (plan_poll_path) is answered the moment there
// is, or "pending" when the wait ran out, and asks again at once; servers before it offer none.
inline constexpr const char* kWait = "wait";

}  // namespace velto::team_wire::plan_answer
