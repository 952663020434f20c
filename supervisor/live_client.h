#pragma once
// The live agent of foreground mode, started beside the loop: the loop goes on asking the server
// while it starts, and a chat message or a delivery waits for it instead of failing or starting a
// second agent. Called on the loop's thread only.
#include <chrono>
#include <memory>

#include "common/cancel_token.h"
#include "supervisor/loop_context.h"

namespace velto {

// Starts the agent and opens its session beside the loop, unless one runs, one is starting or stop
// began. Failures stay silent: the first turn that needs the agent deals with them.
void begin_live_client(LoopContext& ctx, const Config& config);

// Takes the started agent in as `live_client` once its start has ended (one whose session failed
// comes in without one), waiting for that at most `wait`. Stop, or `cancel` when given, ends the
// wait early. False while the agent is still starting.
bool settle_live_client(LoopContext& ctx, std::chrono::milliseconds wait, const CancelToken* cancel = nullptr);

}  // namespace velto
