#pragma once
// How much of an agent's output the app holds at once or keeps. Whatever an agent writes, the
// memory it costs the app stays within these.
#include <cstddef>

namespace velto {

// A longer line of the agent's output is dropped whole while it is read.
inline constexpr std::size_t kMaxAgentLine = 64u << 20;
// Lines read ahead of the owner. When they fill this, the reader stops reading and the agent waits
// on its own full pipe; nothing is dropped.
inline constexpr std::size_t kAgentQueueBytes = 4u << 20;
// The reply text a turn keeps, and the answer a one-shot run keeps; the rest still streams on to
// the window but is not stored.
inline constexpr std::size_t kMaxReplyBytes = 4u << 20;
// What a one-shot run keeps of the agent's error output: its end, where the agent says why it failed.
inline constexpr std::size_t kMaxAskErrorBytes = 4u << 10;

}  // namespace velto
