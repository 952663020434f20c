#pragma once
// Asking the server what to do next: the machine's situation posted to "/plan", with the server's
// file requests and delayed answers followed up. Runs on a thread of its own per request.
#include <string>
#include <vector>

#include "common/cancel_token.h"
#include "common/json.h"
#include "common/result.h"
#include "common/timing.h"
#include "core/app_handle.h"
#include "state/app_state.h"
#include "state/config.h"
#include "team_wire/plan_request.h"

namespace velto {

// The errors of an exchange that ran out its deadline: the server held the question, nothing failed.
inline constexpr const char* kPlanTimedOut = "the plan call timed out";
inline constexpr const char* kPlanTimedOutWaiting = "the plan call timed out waiting for the answer";

// What the loop tells the exchange besides the situation.
struct PlanAsk {
    // false: the app cannot run a task now (no model); the server hands it none.
    bool takes_work = true;
    // The window shows a gate or a pause: an answer without them ends the exchange at once, even one
    // the server would have the app wait on, so the window moves on without waiting for a task.
    bool blocked_shown = false;
};

// The server's final answer, or an error text. Blocks for up to the plan deadline plus one POST (or
// one held poll). A server that offers a wait with its plan id holds each poll open until it has
// something to say; polls then follow one another without a pause. Once `cancel` is cancelled (the
// request was abandoned) it asks nothing more and ends within about a second, also from the middle
// of an exchange, a held poll or a pause between polls.
// The user's recent words and idle time come from `app`.
Result<Json> plan_request(AppHandle& app, const Config& config, const AppState& state, const Timing& timing,
                          const CancelToken* cancel = nullptr, const PlanAsk& ask = {});
// What the server is told of this machine; the workspace's recent history from git within
// timing.git_limit (none when git fails).
team_wire::Situation build_situation(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                                     const Timing& timing);
// The same as it goes on the wire.
Json build_state_map(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                     const Timing& timing);
// At most 5 of the requested files, each at most 20000 bytes, only files that may leave the
// machine and that lie inside the workspace.
Json gather_files(const std::string& workspace, const Json& paths);

}  // namespace velto
