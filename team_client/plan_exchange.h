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

namespace velto {

// The errors of an exchange that ran out its deadline: the server held the question, nothing failed.
inline constexpr const char* kPlanTimedOut = "the plan call timed out";
inline constexpr const char* kPlanTimedOutWaiting = "the plan call timed out waiting for the answer";

// The server's final answer, or an error text. Blocks for up to the plan deadline plus one POST.
// Once `cancel` is cancelled (the request was abandoned) it asks nothing more and ends within about
// a second, also from the middle of an exchange or a pause between polls.
// The user's recent words and idle time come from `app`.
Result<Json> plan_request(AppHandle& app, const Config& config, const AppState& state, const Timing& timing,
                          const CancelToken* cancel = nullptr);
// What the server is told of this machine; the workspace's recent history from git within
// timing.git_limit (none when git fails).
Json build_state_map(AppHandle& app, const Config& config, const AppState& state, const Json& files,
                     const Timing& timing);
// At most 5 of the requested files, each at most 20000 bytes, only files that may leave the
// machine and that lie inside the workspace.
Json gather_files(const std::string& workspace, const Json& paths);

}  // namespace velto
