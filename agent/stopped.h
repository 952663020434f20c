#pragma once
// The words for agent work that Stop (or anyone killing the agent) ended before it was done: a
// failure, never a success.
namespace velto {

inline constexpr const char* kStoppedBeforeFinish = "stopped before it finished";

}  // namespace velto
