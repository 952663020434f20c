#pragma once
// The loop's side of the conversation with the server: one plan step per round, and the
// reaction to each answer.
#include "supervisor/loop_context.h"

namespace velto {

void plan_step(LoopContext& ctx, const Config& config);
void handle_plan_result(LoopContext& ctx, const Json& answer);

// The body of a plan-request thread: sends what `work` returns. Whatever escapes `work` is caught
// and nothing is sent, so the loop sees a request that went silent instead of the app ending.
template <class T, class Work>
void send_result_of(Sender<T> tx, Work&& work) noexcept {
    try {
        tx.send(work());
    } catch (...) {
    }
}

}  // namespace velto
