#pragma once
// Tells the work loop to ask the server for a plan at once. Set by a mode switch and by a
// finished account linking; read and cleared by the plan step in one exchange.
#include <atomic>

namespace velto {

inline std::atomic<bool> ASK_NOW{false};

}  // namespace velto
