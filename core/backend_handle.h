#pragma once
// The handle of a running work supervisor: its stop channel, its stop request (which the loop and
// the agent it runs watch, so nothing new starts once stop began), its sleep-prevention process
// and its thread. Lives inside SharedState under the `backend` lock.
#include <memory>
#include <thread>

#include "common/cancel_token.h"
#include "common/channel.h"
#include "common/result.h"
#include "core/loop_wake.h"
#include "platform/process.h"

namespace velto {

struct BackendHandle {
    Sender<Unit> stop_tx;
    platform::Process caffeinate;
    std::thread worker;
    std::shared_ptr<CancelToken> stop_requested = std::make_shared<CancelToken>();
    // The loop's wake, which outlives the handle.
    LoopWake* wake = nullptr;

    // Sends the stop message and wakes the loop out of its wait, so it sees it at once. A failed
    // send (the loop already ended) is ignored.
    void send_stop() {
        (void)stop_tx.send(Unit{});
        if (wake) wake->ring();
    }
};

}  // namespace velto
