#pragma once
// The loop's side of the conversation with the server: one plan step per round, and the
// reaction to each answer.
#include "supervisor/loop_context.h"

namespace velto {

void plan_step(LoopContext& ctx, const Config& config);
void handle_plan_result(LoopContext& ctx, const Json& answer);

// The gate the server reported last; empty when none. Process-wide, survives backend restarts.
std::string last_need();

}  // namespace velto
