#pragma once
// The handle of a running work supervisor: its stop channel, its sleep-prevention process and
// its thread. Lives inside SharedState under the `backend` lock.
#include <thread>

#include "common/channel.h"
#include "common/result.h"
#include "platform/process.h"

namespace velto {

struct BackendHandle {
    Sender<Unit> stop_tx;
    platform::Process caffeinate;
    std::thread worker;
};

}  // namespace velto
