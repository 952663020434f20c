#pragma once
// The body of the work-supervisor thread: rounds of about five seconds until a stop message.
#include "common/channel.h"
#include "common/result.h"
#include "core/app_handle.h"
#include "supervisor/loop_context.h"

namespace velto {

void backend_loop(AppHandle& app, Receiver<Unit> stop_rx, LoopShared shared);

}  // namespace velto
