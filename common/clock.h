#pragma once
// The wall clock, and durations as a sentence says them.
#include <chrono>
#include <cstdint>
#include <string>

namespace velto {

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_epoch();

// "60 s" for whole seconds, else "250 ms".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace velto
