#pragma once
// The run of a prompt the server handed out: snapshot, scans, the agent's work, the report.
#include "supervisor/loop_context.h"

namespace velto {

// Runs the held prompt to its end on the loop thread; afterwards it is no longer held and
// `last_outcome` describes the run.
void run_held_prompt(LoopContext& ctx, const Config& config);

}  // namespace velto
