#pragma once
// Tells the work loop to ask the server for a plan at once. Set by a mode switch and by a
// finished account linking; read and cleared by the plan step in one exchange.
#include <atomic>

#include "core/loop_wake.h"

namespace velto {

inline std::atomic<bool> ASK_NOW{false};

// Sets ASK_NOW and wakes the loop, so the question goes out now rather than after its wait.
inline void ask_now() {
    ASK_NOW = true;
    LOOP_WAKE.ring();
}

}  // namespace velto
