#pragma once
// Tells the work loop to ask the server for a plan at once. Set by a mode switch and by a
// finished account linking; read and cleared by the plan step in one exchange. Thread-safe.
#include <atomic>

#include "core/loop_wake.h"

namespace velto {

class AskNow {
public:
    explicit AskNow(LoopWake& wake) : wake_(wake) {}

    // Asks and wakes the loop, so the question goes out now rather than after its wait.
    void ask() {
        asked_ = true;
        wake_.ring();
    }
    // Whether it was asked since the last take; clears it.
    bool take() { return asked_.exchange(false); }
    // Whether it was asked and not yet taken.
    bool asked() const { return asked_.load(); }

private:
    std::atomic<bool> asked_{false};
    LoopWake& wake_;
};

}  // namespace velto
